#pragma once
// Opening a file of the transfer folder to send it. The name was checked; the
// path may still be anything by now (a link, a folder, a pipe put in place a
// moment ago), so the file opened must be the regular file that lstat saw,
// and the open itself must not block on a pipe: it is made with O_NONBLOCK,
// compared by device and inode, and only then switched to blocking reads.
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace agent::files {

struct fileToSend {
  int fd = -1;
  std::int64_t size = 0;
};

// The error's text is the refusal's message: "dosya bulunamadi" (missing, not
// a regular file, or not the file first seen) or "dosya acilamadi".
base::Result<fileToSend> openToSend(const std::string& path);

}  // namespace agent::files
