#include "files/interrupted_uploads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "files/upload_file.hpp"
#include "protocol/file_names.hpp"

namespace agent::files {

namespace {

// A decimal number up to the next dot, strictly: digits only, no sign, no leading zero.
template <class T>
std::optional<T> numberBefore(std::string_view& rest) {
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || (dot > 1 && rest[0] == '0')) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, v);
  if (ec != std::errc() || end != rest.data() + dot) return std::nullopt;
  rest.remove_prefix(dot + 1);
  return v;
}

struct fdGuard {
  int fd = -1;
  explicit fdGuard(int f) : fd(f) {}
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
  fdGuard(fdGuard&& o) noexcept : fd(o.fd) { o.fd = -1; }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  fdGuard& operator=(fdGuard&&) = delete;
};

// A side file nobody holds; its lock stays ours until it is removed.
struct leftover {
  fdGuard locked;
  std::string name;
  sideFileOwner owner;
};

std::vector<leftover> pickLeftovers(int sideDirFd) {
  std::vector<leftover> out;
  // Keeps uploads from making (and so not yet locking) side files while we look.
  if (::flock(sideDirFd, LOCK_EX) != 0) return out;
  const int listFd = ::dup(sideDirFd);
  DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!d && listFd >= 0) ::close(listFd);
  while (d) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    auto owner = parseSideFileName(e->d_name);
    if (!owner) continue;
    fdGuard fd(::openat(sideDirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // an upload under way
    out.push_back({std::move(fd), e->d_name, std::move(*owner)});
  }
  if (d) ::closedir(d);
  ::flock(sideDirFd, LOCK_UN);
  return out;
}

// What the sweep needs to know of a file, read at once.
struct facts {
  reservationId id;
  bool emptyRegular = false;
  dev_t dev = 0;
};

std::optional<facts> look(int dirFd, const char* name) {
  struct statx st {};
  const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
  constexpr unsigned want = STATX_TYPE | STATX_SIZE | STATX_INO | STATX_BTIME;
  if (::statx(dirFd, name, flags, want, &st) != 0 || !(st.stx_mask & STATX_INO)) return std::nullopt;
  facts f;
  f.id.inode = st.stx_ino;
  if (st.stx_mask & STATX_BTIME) {
    f.id.birthNanos = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
  }
  f.emptyRegular = (st.stx_mask & STATX_TYPE) && S_ISREG(st.stx_mode) && (st.stx_mask & STATX_SIZE) && st.stx_size == 0;
  f.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  return f;
}

}  // namespace

std::optional<reservationId> reservationOf(int dirFd, const char* name) {
  auto f = look(dirFd, name);
  if (!f) return std::nullopt;
  return f->id;
}

std::string sideFileName(const reservationId& id, int n, std::string_view reservedName) {
  return std::to_string(id.inode) + "." + std::to_string(id.birthNanos) + "." + std::to_string(n) + "." +
         std::string(reservedName);
}

std::optional<sideFileOwner> parseSideFileName(std::string_view name) {
  auto ino = numberBefore<std::uint64_t>(name);
  auto birth = ino ? numberBefore<std::uint64_t>(name) : std::nullopt;
  if (!birth || !numberBefore<int>(name) || !protocol::ValidExistingFileName(name)) return std::nullopt;
  return sideFileOwner{{.inode = *ino, .birthNanos = *birth}, std::string(name)};
}

std::size_t sweepInterrupted(const std::string& dir) {
  fdGuard dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return 0;
  fdGuard sideDirFd(::openat(dirFd.fd, partialFolderName.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto folder = look(dirFd.fd, "");
  if (sideDirFd.fd < 0 || !folder) return 0;
  std::size_t removed = 0;
  for (auto& l : pickLeftovers(sideDirFd.fd)) {
    // The reservation first: should we stop here, the side file still names it.
    const char* reserved = l.owner.reservedName.c_str();
    const auto res = look(dirFd.fd, reserved);
    if (res && res->emptyRegular && res->dev == folder->dev && res->id == l.owner.id) ::unlinkat(dirFd.fd, reserved, 0);
    if (::unlinkat(sideDirFd.fd, l.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace agent::files
