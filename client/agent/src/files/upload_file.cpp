#include "files/upload_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "files/interrupted_uploads.hpp"
#include "protocol/file_names.hpp"

namespace agent::files {

namespace {

constexpr int uniqueAttempts = 1000;

base::Error sysError(std::string_view what) { return base::Error(std::string(what) + ": " + std::strerror(errno)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The hidden folder, made when missing; a symbolic link in its place is refused.
base::Result<int> openSideFolder(int dirFd) {
  if (::mkdirat(dirFd, partialFolderName.data(), 0700) != 0 && errno != EEXIST) return base::fail(sysError("mkdir"));
  const int fd = ::openat(dirFd, partialFolderName.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(sysError("open partial folder"));
  return fd;
}

struct sideFile {
  int fd = -1;
  std::string name;
};

// The side file, made and locked while no sweep looks (see interrupted_uploads.hpp).
// Locks the file system refuses are done without.
base::Result<sideFile> createSideFile(int sideDirFd, const reservationId& reserved, const std::string& reservedName) {
  const bool folderLocked = ::flock(sideDirFd, LOCK_SH) == 0;
  sideFile out;
  for (int n = 0; n < uniqueAttempts && out.fd < 0; ++n) {
    out.name = sideFileName(reserved, n, reservedName);
    out.fd = ::openat(sideDirFd, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0 && errno != EEXIST) break;
  }
  std::optional<base::Error> err;
  if (out.fd < 0) {
    err = sysError("create side file");
  } else if (::flock(out.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // Another holder of a file made a moment ago: it is not ours to write.
    err = sysError("lock side file");
    ::unlinkat(sideDirFd, out.name.c_str(), 0);
    closeFd(out.fd);
  }
  if (folderLocked) ::flock(sideDirFd, LOCK_UN);
  if (err) return base::fail(std::move(*err));
  return out;
}

}  // namespace

base::Result<createdFile> createUnique(const std::string& dir, const std::string& name) {
  for (int n = 0; n < uniqueAttempts; ++n) {
    auto candidate = protocol::UniqueFileName(name, n);
    const auto path = dir + "/" + candidate;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return createdFile{fd, std::move(candidate)};
    if (errno != EEXIST) return base::fail(sysError("create"));
  }
  return base::fail(base::Error("benzersiz ad bulunamadi"));
}

base::Result<std::unique_ptr<partialUpload>> partialUpload::create(const std::string& dir, const std::string& name) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return base::fail(sysError("open folder"));
  auto reserved = createUnique(dir, name);
  if (!reserved) {
    closeFd(dirFd);
    return base::fail(reserved.error());
  }
  // The reserved file only holds the name; the bytes go to the side file,
  // whose name records which file this reservation is.
  const auto id = reservationOf(reserved->fd, "");
  auto sideDir = id ? openSideFolder(dirFd) : base::fail(sysError("stat reserved file"));
  ::close(reserved->fd);
  auto side = sideDir ? createSideFile(*sideDir, *id, reserved->name) : base::fail(sideDir.error());
  if (!side) {
    ::unlinkat(dirFd, reserved->name.c_str(), 0);
    if (sideDir) ::close(*sideDir);
    closeFd(dirFd);
    return base::fail(side.error());
  }
  return std::unique_ptr<partialUpload>(
      new partialUpload(dirFd, *sideDir, side->fd, std::move(reserved->name), std::move(side->name)));
}

partialUpload::~partialUpload() {
  discard();
  closeFd(sideDirFd_);
  closeFd(dirFd_);
}

base::Result<void> partialUpload::write(std::span<const base::ByteView> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  std::size_t at = 0;
  while (at < iov.size()) {
    const auto batch = std::min<std::size_t>(iov.size() - at, IOV_MAX);
    const auto n = ::writev(fd_, iov.data() + at, static_cast<int>(batch));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("write"));
    }
    // Skip what went out; a short write resumes inside a piece.
    auto left = static_cast<std::size_t>(n);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (left > 0) {
      iov[at].iov_base = static_cast<std::uint8_t*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return {};
}

base::Result<void> partialUpload::commit() {
  std::optional<base::Error> err;
  if (::fsync(fd_) != 0) err = sysError("fsync");
  // Renamed while still open: closing drops the lock that keeps a sweep away.
  if (!err && ::renameat(sideDirFd_, sideName_.c_str(), dirFd_, name_.c_str()) != 0) err = sysError("rename");
  const int rc = ::close(fd_);
  fd_ = -1;
  if (!err && rc != 0) err = sysError("close");
  if (err) {
    discard();
    return base::fail(*err);
  }
  done_ = true;
  // The rename itself reaches the disk with the folder.
  (void)::fsync(dirFd_);
  return {};
}

void partialUpload::discard() {
  if (done_) return;
  done_ = true;
  // Closed last, so that no sweep acts on the side file meanwhile.
  ::unlinkat(dirFd_, name_.c_str(), 0);
  ::unlinkat(sideDirFd_, sideName_.c_str(), 0);
  closeFd(fd_);
}

}  // namespace agent::files
