#pragma once
// Reading a file whose size an outsider may choose: never more than a limit.
#include <cstddef>
#include <expected>
#include <string>

#include "base/error.hpp"

namespace config {

struct FileRead {
  std::string data;       // at most `limit` bytes
  bool tooLarge = false;  // the file holds more than `limit` bytes
};

struct ReadFailure {
  base::Error err;  // "open <path>: <reason>" or "read <path>: <reason>"
  int errnum = 0;   // tells a missing file (ENOENT) from other failures
};

// Reads a file, following symbolic links, but never more than `limit` + 1 bytes.
std::expected<FileRead, ReadFailure> ReadCapped(const std::string& path, std::size_t limit);

// ReadCapped for a file that must be a regular one: a symbolic link at the
// path is not followed, and the opened file is checked, so a pipe or device
// put there can neither block the caller nor feed it without end. Anything
// but a regular file fails with "open <path>: ..." (ELOOP for a link, EINVAL
// for any other kind).
std::expected<FileRead, ReadFailure> ReadRegularCapped(const std::string& path, std::size_t limit);

}  // namespace config
