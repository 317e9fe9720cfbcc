#include "config/read_capped.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys_error.hpp"

namespace config {

namespace {

std::expected<FileRead, ReadFailure> openFailed(const std::string& path, int err) {
  return std::unexpected(ReadFailure{detail::sysError("open", path, err), err});
}

// Reads the open `fd` (and closes it) up to `limit` + 1 bytes.
std::expected<FileRead, ReadFailure> readFd(int fd, const std::string& path, std::size_t limit) {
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

}  // namespace

std::expected<FileRead, ReadFailure> ReadCapped(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return openFailed(path, errno);
  return readFd(fd, path, limit);
}

std::expected<FileRead, ReadFailure> ReadRegularCapped(const std::string& path, std::size_t limit) {
  // Non-blocking so that opening a FIFO without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return openFailed(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return openFailed(path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return openFailed(path, EINVAL);
  }
  return readFd(fd, path, limit);
}

}  // namespace config
