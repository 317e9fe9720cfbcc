#include "config/read_capped.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys_error.hpp"

namespace config {

std::expected<FileRead, ReadFailure> ReadCapped(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(ReadFailure{detail::sysError("open", path, err), err});
  }
  FileRead out;
  const std::size_t want = limit + 1;
  std::size_t have = 0;
  while (have < want) {
    // Grow in steps so a small file costs little and a large one is still bounded.
    if (out.data.size() == have) out.data.resize(std::min(want, std::max<std::size_t>(have * 2, 4096)));
    const ssize_t n = ::read(fd, out.data.data() + have, out.data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{detail::sysError("read", path, err), err});
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.data.resize(have);
  if (have > limit) {
    out.tooLarge = true;
    out.data.resize(limit);
  }
  return out;
}

}  // namespace config
