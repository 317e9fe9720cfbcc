#include "logging/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/sprintf.hpp"

namespace desktop {
namespace {

base::Error sysError(std::string_view op, std::string_view path, int errnum) {
  return base::Error(base::sprintf("%s %s: %s", op, path, std::strerror(errnum)));
}

// mkdir -p with 0700 for every folder it creates; folders that exist are left
// as they are.
base::Result<void> makeDirs(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(sysError("mkdir", prefix, errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::fail(sysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(sysError("mkdir", dir, ENOTDIR));
  return {};
}

std::string numbered(const std::string& path, int i) { return base::sprintf("%s.%d", path, i); }

}  // namespace

const base::Error errFileClosed = base::Error::named("file already closed");

rotatingFile::~rotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> rotatingFile::open() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(sysError("open", path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return base::fail(base::Error("open " + path_ + ": not a regular file of this user"));
    }
    size_ = st.st_size;
  }
  fd_ = fd;
  return {};
}

base::Result<void> rotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (int i = keep_ - 1; i >= 1; --i) {
    const std::string target = numbered(path_, i);
    const std::string source = i > 1 ? numbered(path_, i - 1) : path_;
    std::remove(target.c_str());
    std::rename(source.c_str(), target.c_str());
  }
  size_ = 0;
  return open();
}

base::Result<std::size_t> rotatingFile::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::fail(errFileClosed);
  if (size_ + static_cast<std::int64_t>(p.size()) > max_) {
    if (auto rotated = rotate(); !rotated) return base::fail(rotated.error());
  }
  std::size_t written = 0;
  while (written < p.size()) {
    const ssize_t n = ::write(fd_, p.data() + written, p.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      size_ += static_cast<std::int64_t>(written);
      return base::fail(sysError("write", path_, err));
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  return written;
}

base::Result<void> rotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::fail(sysError("close", path_, errno));
  return {};
}

base::Result<std::shared_ptr<rotatingFile>> newRotatingFile(std::string path, std::int64_t max, int keep) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = makeDirs(path.substr(0, slash)); !made) return base::fail(made.error());
  }
  auto file = std::make_shared<rotatingFile>(std::move(path), max, keep);
  std::lock_guard lock(file->mu_);
  if (auto opened = file->open(); !opened) return base::fail(opened.error());
  return file;
}

}  // namespace desktop
