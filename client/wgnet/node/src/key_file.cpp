#include "wgnet/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

#include "base/base64.hpp"
#include "base/sprintf.hpp"
#include "config/secret_file.hpp"
#include "key_file_text.hpp"

namespace wgnet {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // close(2)'s own answer: some file systems report a failed write only there.
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

base::Error osError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// Whoever else may write into the folder could put their own key in place of
// ours, or read ours through a name they swapped; so the folder must be ours
// and closed to writes by others. Made when missing, 0700 whatever the umask.
base::Result<Fd> openKeyDir(const fs::path& dir) {
  if (auto made = config::MakeDirs(dir.native(), 0700); !made) return base::fail(std::move(made.error()));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(osError("open", dir.native(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(osError("stat", dir.native(), errno));
  if (st.st_uid != ::geteuid()) return base::fail(base::sprintf("wg anahtar klasoru bize ait degil: %s", dir.native()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return base::fail(base::sprintf("wg anahtar klasoru baskalarinca yazilabilir: %s", dir.native()));
  return fd;
}

// The key in the file, or nothing when there is no file.
base::Result<std::optional<Key>> readKey(int dirFd, const std::string& name, const std::string& path) {
  // Non-blocking, so that a FIFO put at the name cannot hang the start.
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return base::fail(osError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::sprintf("wg anahtar dosyasi bozuk: %s", path));
  std::string text(detail::kMaxKeyFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(osError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > detail::kMaxKeyFileBytes) return base::fail(base::sprintf("wg anahtar dosyasi bozuk: %s", path));
  text.resize(got);
  auto key = detail::parseKeyFile(text, path);
  if (!key) return base::fail(std::move(key.error()));
  return std::optional<Key>(*key);
}

std::string tempName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return base::sprintf(".%s.%d.%x%x.tmp", name, ::getpid(), rd(), counter.fetch_add(1));
}

base::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(osError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `key` into a fresh temporary beside the name and links it there.
// Linking, unlike renaming, fails when the name exists: a key that another
// process put there first is never replaced. False when it did.
base::Result<bool> publishKey(int dirFd, const std::string& name, const fs::path& dir, const Key& key) {
  const std::string text = base::encodeBase64(key.bytes) + "\n";
  std::string tmp;
  Fd file;
  for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
    tmp = tempName(name);
    file.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0 && errno != EEXIST) return base::fail(osError("open", (dir / tmp).native(), errno));
  }
  const std::string tmpPath = (dir / tmp).native();
  if (file.get() < 0) return base::fail(osError("open", tmpPath, EEXIST));
  // Removed in every outcome: after a successful link the name holds the key.
  struct Unlink {
    int dirFd;
    const std::string& tmp;
    ~Unlink() { ::unlinkat(dirFd, tmp.c_str(), 0); }
  } unlinkLater{dirFd, tmp};
  // The umask must not decide who may read the key.
  if (::fchmod(file.get(), 0600) != 0) return base::fail(osError("chmod", tmpPath, errno));
  if (auto w = writeAll(file.get(), text, tmpPath); !w) return base::fail(std::move(w.error()));
  if (::fsync(file.get()) != 0) return base::fail(osError("sync", tmpPath, errno));
  if (file.close() != 0) return base::fail(osError("close", tmpPath, errno));
  if (::linkat(dirFd, tmp.c_str(), dirFd, name.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return base::fail(osError("link", (dir / name).native(), errno));
  }
  ::fsync(dirFd);
  return true;
}

}  // namespace

base::Result<Key> LoadOrCreateKey(const std::string& path) {
  const fs::path target(path);
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return base::fail(base::sprintf("wg anahtar yolu gecersiz: %s", path));
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto dirFd = openKeyDir(dir);
  if (!dirFd) return base::fail(std::move(dirFd.error()));
  // A name that vanishes between a lost link and the read (someone removed
  // it) is simply tried again, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto existing = readKey(dirFd->get(), name, path);
    if (!existing) return base::fail(std::move(existing.error()));
    if (*existing) return **existing;
    auto key = GenerateKey();
    if (!key) return base::fail(std::move(key.error()));
    auto won = publishKey(dirFd->get(), name, dir, *key);
    if (!won) return base::fail(std::move(won.error()));
    if (*won) return *key;
  }
  return base::fail(base::sprintf("wg anahtar dosyasi olusturulamadi: %s", path));
}

}  // namespace wgnet
