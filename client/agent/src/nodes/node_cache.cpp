#include "nodes/node_cache.hpp"

#include "config/json_indent.hpp"
#include "config/read_capped.hpp"
#include "config/secret_file.hpp"
#include "nodes/node_addr.hpp"

namespace agent::nodes {

std::optional<nodeCacheFile> loadNodeCache(const std::string& path, const std::string& seed, base::Time now) {
  if (path.empty()) return std::nullopt;
  auto read = config::ReadRegularCapped(path, maxCacheBytes);
  if (!read || read->tooLarge) return std::nullopt;
  nodeCacheFile f;
  if (!base::json::decode(read->data, f)) return std::nullopt;
  if (f.Version != 1 || !sameAddr(f.Seed, seed)) return std::nullopt;
  if (f.Nodes.empty() || f.Nodes.size() > maxCacheNodes) return std::nullopt;
  if (!f.SavedAt.isZero() && now.sub(f.SavedAt) > maxCacheAge) return std::nullopt;
  for (auto& n : f.Nodes) {
    n.Address = normalizeHintAddr(n.Address);
    if (n.Address.empty() || n.NodeID.empty()) return std::nullopt;
  }
  return f;
}

base::Result<void> saveNodeCache(const std::string& path, nodeCacheFile record) {
  if (path.empty()) return {};
  record.Version = 1;
  auto compact = base::json::encode(record);
  if (!compact) return base::fail(std::move(compact.error()));
  auto text = config::IndentJSON(*compact);
  if (!text) return base::fail(std::move(text.error()));
  return config::WriteSecretFile(path, *text);
}

}  // namespace agent::nodes
