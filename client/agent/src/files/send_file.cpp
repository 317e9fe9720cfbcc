#include "files/send_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent::files {

base::Result<fileToSend> openToSend(const std::string& path) {
  const base::Error notFound("dosya bulunamadi");
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return base::fail(notFound);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error("dosya acilamadi"));
  struct stat opened {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
      !S_ISREG(opened.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return base::fail(notFound);
  }
  return fileToSend{fd, static_cast<std::int64_t>(opened.st_size)};
}

}  // namespace agent::files
