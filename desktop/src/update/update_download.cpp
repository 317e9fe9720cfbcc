// The verified download of an update file into the temporary folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/scope.hpp"
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "protocol/file_digest.hpp"
#include "update/update.hpp"
#include "update/update_http.hpp"
#include "updatesig/updatesig.hpp"

namespace desktop {
namespace {

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

}  // namespace

void progressReader::onRead(std::size_t n, bool final) {
  done_ += static_cast<std::int64_t>(n);
  if (!fn_) return;
  const auto now = std::chrono::steady_clock::now();
  if (final || !last_ || now - *last_ > every_) {
    last_ = now;
    fn_(done_, total_);
  }
}

bool validBinName(std::string_view name) { return updatesig::ValidBinName(name); }

std::string verifyDownload(std::string_view data, std::string_view digest, std::int64_t size) {
  protocol::FileDigest d;
  d.update(base::asBytes(data));
  if (!base::equalFoldASCII(d.hex(), digest)) return tm("upd.shaMismatch");
  if (size > 0 && static_cast<std::int64_t>(data.size()) != size) return tm("upd.sizeMismatch");
  return "";
}

base::Result<std::string> downloadVerified(const base::Context& ctx, const std::string& url,
                                           const std::string& sha256Hex, std::int64_t size, const ProgressFn& fn,
                                           const Timings& t) {
  const UpdateGetLimits limits{.dial = t.UpdateDownloadHeaders,
                               .tls = t.UpdateDownloadTLS,
                               .headers = t.UpdateDownloadHeaders,
                               .whole = std::chrono::milliseconds(0),
                               .proxyFromEnv = true};
  int status = 0;
  std::FILE* file = nullptr;
  std::string path;
  bool tmpFailed = false;
  bool writeFailed = false;
  bool over = false;
  std::optional<progressReader> progress;
  protocol::FileDigest digest;
  auto cleanup = base::defer([&] {
    if (file != nullptr) std::fclose(file);
    if (!path.empty()) ::unlink(path.c_str());
  });

  auto failed = updateGet(
      ctx, url, limits,
      [&](const UpdateGetHead& head) {
        status = head.status;
        if (status != 200) return false;
        path = (std::filesystem::path(tempFolder()) / "quarno-update-XXXXXXXX.exe").string();
        const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
        file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (file == nullptr) {
          if (fd >= 0) ::close(fd);
          path.clear();
          tmpFailed = true;
          return false;
        }
        std::int64_t total = size;
        if (head.contentLength && *head.contentLength > 0)
          total = static_cast<std::int64_t>(std::min<std::uint64_t>(*head.contentLength, INT64_MAX));
        progress.emplace(fn, total, t.UpdateProgressEvery);
        return true;
      },
      [&](std::span<const std::uint8_t> piece) {
        // At most one byte past the bound: enough to tell that it was passed.
        const std::size_t room = static_cast<std::size_t>(kUpdateDownloadMax + 1 - progress->done());
        const std::size_t n = std::min(room, piece.size());
        if (std::fwrite(piece.data(), 1, n, file) != n) {
          writeFailed = true;
          progress->onRead(n, true);
          return false;
        }
        digest.update(base::ByteView(piece.data(), n));
        over = progress->done() + static_cast<std::int64_t>(n) > kUpdateDownloadMax;
        progress->onRead(n, over);
        return !over;
      });
  if (tmpFailed) return base::fail(tm("upd.tmpFail"));
  if (failed && failed->stage == UpdateGetStage::Connect && status == 0)
    return base::fail(tm(ctx.done() ? "upd.cancelled" : "upd.dlFail"));
  if (status != 200) return base::fail(tm("upd.dlFailHTTP", status));
  if (failed || writeFailed) {
    if (progress) progress->onRead(0, true);
    return base::fail(tm(ctx.done() ? "upd.cancelled" : "upd.dlFail"));
  }
  if (over) return base::fail(tm("upd.sizeMismatch"));
  progress->onRead(0, true);
  std::FILE* closing = std::exchange(file, nullptr);
  if (std::fclose(closing) != 0) return base::fail(tm("upd.tmpFail"));
  if (!base::equalFoldASCII(digest.hex(), sha256Hex)) return base::fail(tm("upd.shaMismatch"));
  if (size > 0 && progress->done() != size) return base::fail(tm("upd.sizeMismatch"));
  std::string out = std::move(path);
  path.clear();
  return out;
}

}  // namespace desktop
