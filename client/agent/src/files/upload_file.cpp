#include "files/upload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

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

base::Result<std::unique_ptr<partialUpload>> partialUpload::create(const std::string& dir, const std::string& name,
                                                                   std::uint64_t xferID) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return base::fail(sysError("open folder"));
  auto reserved = createUnique(dir, name);
  if (!reserved) {
    closeFd(dirFd);
    return base::fail(reserved.error());
  }
  // The reserved file only holds the name; the bytes go to the side file.
  ::close(reserved->fd);
  auto sideDir = openSideFolder(dirFd);
  int sideFd = -1;
  std::string sideName;
  for (int n = 0; sideDir && n < uniqueAttempts && sideFd < 0; ++n) {
    sideName = std::to_string(xferID) + "." + std::to_string(n);
    sideFd = ::openat(*sideDir, sideName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sideFd < 0 && errno != EEXIST) break;
  }
  if (sideFd < 0) {
    auto err = sideDir ? sysError("create side file") : sideDir.error();
    ::unlinkat(dirFd, reserved->name.c_str(), 0);
    if (sideDir) ::close(*sideDir);
    closeFd(dirFd);
    return base::fail(std::move(err));
  }
  return std::unique_ptr<partialUpload>(
      new partialUpload(dirFd, *sideDir, sideFd, std::move(reserved->name), std::move(sideName)));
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
  const int rc = ::close(fd_);
  fd_ = -1;
  if (!err && rc != 0) err = sysError("close");
  if (!err && ::renameat(sideDirFd_, sideName_.c_str(), dirFd_, name_.c_str()) != 0) err = sysError("rename");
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
  closeFd(fd_);
  ::unlinkat(sideDirFd_, sideName_.c_str(), 0);
  ::unlinkat(dirFd_, name_.c_str(), 0);
}

}  // namespace agent::files
