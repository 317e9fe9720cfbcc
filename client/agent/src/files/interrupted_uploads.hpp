#pragma once
// What an upload leaves behind when its process dies (a crash, a kill, a
// power loss): the empty file that reserves its name in the transfer folder
// and its side file in the hidden folder. Nothing else would ever remove
// them, so the file manager sweeps them when it starts.
//
// A side file says whose it is and whether anyone still writes it:
// - its name is "<inode>.<birth>.<n>.<reserved name>": the reservation's
//   inode and birth time in nanoseconds (0 where the file system keeps none;
//   an inode freed by a deletion is soon given to the next new file, the
//   birth time tells them apart), a number that keeps the name unique, and
//   the reserved name (a cleaned name has at most 206 bytes with its " (n)",
//   so the whole stays within a file name's 255);
// - its upload holds an exclusive flock on it from the moment it exists (it
//   is made under a shared flock of the hidden folder, which the sweep takes
//   exclusively while it picks) until the bytes were renamed or both files
//   removed. The kernel drops the lock with the process, in this program or
//   in another one sharing the folder. On a file system without locks the
//   uploads go on unlocked, and the sweep, unable to lock either, leaves
//   every side file alone.
// A side file that can be locked is left over. The sweep removes it, and its
// reservation only while that is still what the upload made: a regular file
// of the transfer folder's own file system, with the recorded inode and
// birth time and nothing in it. A reservation written to or replaced since is someone's
// file now and stays; so do names of any other form.
//
// Blocking calls: the sweep runs on base's worker pool.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::files {

// Which file a reservation is.
struct reservationId {
  std::uint64_t inode = 0;
  std::uint64_t birthNanos = 0;  // 0: not known
  bool operator==(const reservationId&) const = default;
};
// The identity of `name` in the folder `dirFd` (a link is not followed), or
// with an empty name of the file open as `dirFd`; none when it cannot be read.
std::optional<reservationId> reservationOf(int dirFd, const char* name);

std::string sideFileName(const reservationId& id, int n, std::string_view reservedName);

struct sideFileOwner {
  reservationId id;
  std::string reservedName;
};
// None for a name not of the form above, or whose reserved name is no plain file name.
std::optional<sideFileOwner> parseSideFileName(std::string_view name);

// The side files removed (a missing folder has none).
std::size_t sweepInterrupted(const std::string& dir);

}  // namespace agent::files
