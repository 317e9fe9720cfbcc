#include "atomic_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/sprintf.hpp"
#include "sys_error.hpp"

namespace config::detail {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now and reports what close(2) says: on some file systems that is
  // where a failed write shows up.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 ? 0 : ::close(fd);
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<void> makeDirs(const fs::path& dir, unsigned mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", dir.native(), ENOTDIR));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // lost a race: fine
    return base::fail(sysError("mkdir", dir.native(), err));
  }
  // The umask may have taken bits away that we need ourselves.
  ::chmod(dir.c_str(), static_cast<mode_t>(mode));
  return {};
}

namespace {

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  unsigned char raw[6] = {};
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    const unsigned mix = static_cast<unsigned>(::getpid()) * 2654435761u + counter.fetch_add(1);
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(mix >> (i % 4 * 8));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

base::Error writeFailed(const base::Error& cause) { return base::errorf("dosya yazilamadi: %w", cause); }

// Go's os.CreateTemp rule: the last "*" of the pattern becomes the random part,
// which is appended when there is none.
std::string tempName(std::string_view pattern, const std::string& target) {
  if (pattern.empty()) return "." + target + "." + randomSuffix() + ".tmp";
  const auto star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::string(pattern) + randomSuffix();
  return std::string(pattern.substr(0, star)) + randomSuffix() + std::string(pattern.substr(star + 1));
}

}  // namespace

base::Result<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> writeAtomically(const std::string& path, const Filler& fill, const ReplaceOptions& opts) {
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().native();

  if (auto r = makeDirs(dir, opts.dirMode); !r) return base::fail(base::errorf("dizin olusturulamadi: %w", r.error()));

  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return base::fail(writeFailed(sysError("open", dir.native(), errno)));
  // A folder that someone else controls could have the file swapped under us.
  struct stat dirStat{};
  if (::fstat(dirFd.get(), &dirStat) != 0) return base::fail(writeFailed(sysError("stat", dir.native(), errno)));
  if (dirStat.st_uid != ::geteuid() && dirStat.st_uid != 0) {
    return base::fail(writeFailed(base::Error("dizin baska bir kullaniciya ait: " + dir.native())));
  }
  // So could anyone who may write into it. The sticky bit keeps others from
  // renaming or removing our files, but only where we own the folder: a
  // shared one (/tmp) still lets them take the name before us.
  const bool othersWrite = (dirStat.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool stickyOurs = (dirStat.st_mode & S_ISVTX) != 0 && dirStat.st_uid == ::geteuid();
  if (othersWrite && !stickyOurs) {
    return base::fail(writeFailed(base::Error("dizin baskalarinca yazilabilir: " + dir.native())));
  }

  std::string tmpName;
  Fd file;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmpName = tempName(opts.tempPattern, name);
    const int fd = ::openat(dirFd.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.reset(fd);
      break;
    }
    if (errno != EEXIST) return base::fail(writeFailed(sysError("open", (dir / tmpName).native(), errno)));
  }
  const std::string tmpPath = (dir / tmpName).native();
  if (file.get() < 0) return base::fail(writeFailed(sysError("open", tmpPath, EEXIST)));

  auto abandon = [&](const base::Error& cause) {
    file.reset();
    ::unlinkat(dirFd.get(), tmpName.c_str(), 0);
    return base::fail(writeFailed(cause));
  };

  // The umask must not decide who may read the file, in either direction.
  if (::fchmod(file.get(), static_cast<mode_t>(opts.fileMode)) != 0) return abandon(sysError("chmod", tmpPath, errno));
  if (auto r = fill(file.get(), tmpPath); !r) return abandon(r.error());
  if (::fsync(file.get()) != 0) return abandon(sysError("sync", tmpPath, errno));
  if (file.close() != 0) return abandon(sysError("close", tmpPath, errno));
  if (::renameat(dirFd.get(), tmpName.c_str(), dirFd.get(), name.c_str()) != 0) {
    return abandon(sysError("rename", tmpPath, errno));
  }
  // Makes the rename itself durable; some file systems cannot sync a folder,
  // and the new content is in place either way.
  ::fsync(dirFd.get());
  return {};
}

}  // namespace config::detail
