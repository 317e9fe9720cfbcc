#include "selfexe/replace.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/scope.hpp"
#include "base/sprintf.hpp"

namespace selfexe {
namespace {

namespace fs = std::filesystem;

base::Error sysErr(std::string_view op, const std::string& path, int err) {
  return base::Error(base::sprintf("%s %s: %s", op, path, std::strerror(err)));
}

ReplaceError stepErr(SwapStep step, base::Error err) { return ReplaceError{step, std::move(err), std::nullopt}; }

std::string hexOf(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

std::string folderOf(const std::string& path) {
  auto parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The new content in a fresh file of the target's folder; its path.
base::Result<std::string> stage(const Reader& content, const ReplaceOptions& o) {
  std::string path =
      (fs::path(folderOf(o.target)) / ("." + fs::path(o.target).filename().string() + ".new-XXXXXX")).string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(sysErr("yeni dosya olusturulamadi", path, errno));
  bool keep = false;
  auto cleanup = base::defer([&] {
    if (!keep) ::unlink(path.c_str());
  });
  auto closeFd = base::defer([fd] { ::close(fd); });

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::fail("sha256 baslatilamadi");
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = content(buf);
    if (!n) return base::fail(base::errorf("yeni icerik okunamadi: %w", n.error()));
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    if (!writeAll(fd, buf.data(), *n)) return base::fail(sysErr("yazilamadi", path, errno));
  }
  if (o.sha256) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    const std::string got = hexOf(digest, len);
    if (got != *o.sha256) {
      return base::fail(base::sprintf("sha256 uyusmuyor: beklenen %s, alinan %s", *o.sha256, got));
    }
  }
  // fchmod, not the umask-bound mode of creation: the file must run.
  if (::fchmod(fd, o.mode) != 0) return base::fail(sysErr("chmod", path, errno));
  if (::fsync(fd) != 0) return base::fail(sysErr("fsync", path, errno));
  keep = true;
  return path;
}

}  // namespace

const FileOps& systemFileOps() {
  static const FileOps ops{[](const char* a, const char* b) { return ::link(a, b); },
                           [](const char* a, const char* b) { return ::rename(a, b); }};
  return ops;
}

Reader fdReader(int fd) {
  return [fd](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::fail(base::sprintf("read: %s", std::strerror(errno)));
    }
  };
}

ReplaceResult<void> swapInto(const std::string& replacement, const std::string& target, const std::string& keepOld,
                             const FileOps* ops) {
  const FileOps& f = ops ? *ops : systemFileOps();
  bool moved = false;  // the target went to keepOld by a rename, not a link
  if (!keepOld.empty()) {
    ::unlink(keepOld.c_str());
    if (f.link(target.c_str(), keepOld.c_str()) != 0) {
      const int linkErr = errno;
      // A file system without hard links: the move leaves a moment without
      // a target, which the move back below undoes on failure.
      if (linkErr != EPERM && linkErr != ENOTSUP && linkErr != EMLINK) {
        return std::unexpected(stepErr(SwapStep::KeepOld, sysErr("link", keepOld, linkErr)));
      }
      if (f.rename(target.c_str(), keepOld.c_str()) != 0) {
        return std::unexpected(stepErr(SwapStep::KeepOld, sysErr("rename", keepOld, errno)));
      }
      moved = true;
    }
  }
  if (f.rename(replacement.c_str(), target.c_str()) != 0) {
    ReplaceError e = stepErr(SwapStep::Install, sysErr("rename", target, errno));
    if (moved) {
      if (f.rename(keepOld.c_str(), target.c_str()) != 0) e.rollback = sysErr("rename", target, errno);
    } else if (!keepOld.empty()) {
      ::unlink(keepOld.c_str());  // only a second name of the untouched target
    }
    return std::unexpected(std::move(e));
  }
  syncFolder(folderOf(target));
  return {};
}

ReplaceResult<void> replaceFile(const Reader& content, const ReplaceOptions& options) {
  auto staged = stage(content, options);
  if (!staged) return std::unexpected(stepErr(SwapStep::Stage, std::move(staged.error())));
  auto swapped = swapInto(*staged, options.target, options.keepOld, options.ops);
  if (!swapped) ::unlink(staged->c_str());
  return swapped;
}

}  // namespace selfexe
