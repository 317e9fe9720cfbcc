#pragma once
// The files an update keeps beside the executable (exe stands for its path):
//   exe.upd      the marker of an applied, unconfirmed update (JSON, 0600)
//   exe.old      the previous executable, until the new one is confirmed
//   exe.bad      a rejected executable, only while it is swapped out
//   exe.upd-bad  the version rolled back last (text without a line feed, 0600)
// Markers and exe.upd-bad are replaced through a temporary file and a rename.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace agent::update {

struct updateMarker {
  std::string From;
  std::string To;
  std::string OldPath;
  std::int64_t Attempts = 0;
  std::string At;  // UTC, RFC 3339, whole seconds, "Z"
};
QN_JSON(updateMarker, (From, "from"), (To, "to"), (OldPath, "old_path"), (Attempts, "attempts"), (At, "at"))

inline std::string markerPath(const std::string& exe) { return exe + ".upd"; }
inline std::string oldPath(const std::string& exe) { return exe + ".old"; }
inline std::string asidePath(const std::string& exe) { return exe + ".bad"; }
inline std::string badVersionPath(const std::string& exe) { return exe + ".upd-bad"; }

base::Result<void> writeMarker(const std::string& exe, const updateMarker& m);
// A marker that reads, decodes and names a version it went `to`; none otherwise.
std::optional<updateMarker> readMarker(const std::string& exe);

// exe.upd-bad without surrounding white space; empty when missing or unreadable.
std::string readBadVersion(const std::string& exe);
base::Result<void> writeBadVersion(const std::string& exe, const std::string& version);
// The version was rolled back before.
bool badVersion(const std::string& exe, const std::string& version);

}  // namespace agent::update
