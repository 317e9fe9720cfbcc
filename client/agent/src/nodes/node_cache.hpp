#pragma once
// The node cache: the service's node hints of the last connection, kept in a
// small JSON file so that the next run starts with them. The file belongs to
// one seed (the first configured address); anything doubtful about it makes
// the whole file count as absent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "protocol/link.hpp"

namespace agent::nodes {

inline constexpr std::size_t maxCacheBytes = 262144;
inline constexpr std::size_t maxCacheNodes = 64;
inline constexpr base::Duration maxCacheAge = std::chrono::hours(24 * 30);

struct nodeCacheFile {
  std::int64_t Version = 0;
  std::string Seed;
  std::vector<protocol::NodeHint> Nodes;
  std::string Assigned;
  std::string LastNodeID;
  std::string LastAddr;
  base::Time SavedAt;  // zero: unknown, never too old
};
QN_JSON(nodeCacheFile, (Version, "version"), (Seed, "seed"), (Nodes, "nodes"), (Assigned, "assigned,omitempty"),
        (LastNodeID, "last_node_id,omitempty"), (LastAddr, "last_addr,omitempty"), (SavedAt, "saved_at"))

// The cache at `path` when it is usable for `seed` at `now`: a regular file
// (never through a symbolic link) of at most maxCacheBytes, version 1, the
// same seed (sameAddr), 1 to maxCacheNodes nodes that each have an address
// and a node id once normalised, saved no more than maxCacheAge ago. The
// nodes come back normalised. None for an empty path.
std::optional<nodeCacheFile> loadNodeCache(const std::string& path, const std::string& seed, base::Time now);

// Writes `record` as version 1, indented, owner-only, replacing the file at
// once (a reader never sees half a file). Nothing for an empty path.
base::Result<void> saveNodeCache(const std::string& path, nodeCacheFile record);

}  // namespace agent::nodes
