// Uploads: the checks of "file_open" with "put", and the worker that writes
// the pieces, acknowledges them and checks the whole at "file_end".
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/context_asio.hpp"
#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "base/worker_pool.hpp"
#include "files/file_manager.hpp"
#include "files/upload_file.hpp"
#include "protocol/file_digest.hpp"
#include "protocol/file_names.hpp"
#include "protocol/message_type.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the spawned coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::files {

namespace asio = boost::asio;
namespace P = protocol;

namespace {

// Pieces written by one job of the worker pool: fewer hand-overs when the
// service sends faster than the disk takes them.
constexpr std::size_t maxPiecesPerWrite = 16;

// `dir` and its missing parents, each made with mode 0755.
bool makeFolders(const std::string& dir) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const auto part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct putFailure {
  std::string_view code;
  std::string_view message;
  bool tell = true;
};

}  // namespace

// What the worker and its pool jobs share; the jobs hold it, so it outlives a cancelled worker.
struct putState {
  std::unique_ptr<partialUpload> file;
  P::FileDigest digest;
};

void fileManager::openPut(const base::Context& ctx, std::uint64_t xferID, const std::string& name, std::int64_t size) {
  auto clean = P::SanitizeFileName(name);
  if (!clean) return nack(ctx, xferID, "bad_name", "gecersiz dosya adi");
  if (size < 0 || size > maxSize_)
    return nack(ctx, xferID, "too_large", base::sprintf("dosya boyutu siniri: %d bayt", maxSize_));

  auto [xctx, cancel] = base::withCancel(ctx);
  auto x = std::make_shared<agentXfer>();
  x->id = xferID;
  x->dir = "put";
  x->ctx = xctx;
  x->cancel = cancel;
  x->ev = std::make_shared<base::BoundedQueue<fileEv>>(agentXfer::eventSlots);
  if (auto code = registerXfer(x); !code.empty()) {
    cancel();
    return nack(ctx, xferID, std::move(code), "es zamanli aktarim siniri");
  }
  if (!makeFolders(dir_)) {
    finish(xferID);
    cancel();
    return nack(ctx, xferID, "io", "klasor olusturulamadi");
  }
  auto file = partialUpload::create(dir_, *clean);
  if (!file) {
    log_.debug("yukleme dosyasi olusturulamadi", "xfer", xferID, "hata", file.error());
    finish(xferID);
    cancel();
    return nack(ctx, xferID, "io", "dosya olusturulamadi");
  }
  auto st = std::make_shared<putState>();
  st->file = std::move(*file);
  spawn("dosya yukleme gorevinde beklenmeyen hata",
        [self = shared_from_this(), ctx, x, st, size]() -> asio::awaitable<void> {
          P::FileOpenAck okAck;
          okAck.Type = P::TypeFileOpenAck;
          okAck.XferID = x->id;
          okAck.OK = true;
          okAck.Name = st->file->name();
          (void)co_await self->sink_->sendControl(ctx, okAck, P::TypeFileOpenAck);
          self->log_.info("dosya yukleme basladi", "xfer", x->id, "ad", okAck.Name, "boyut", size);
          co_await self->runPut(ctx, x, st, size);
        });
}

asio::awaitable<void> fileManager::runPut(base::Context connCtx, std::shared_ptr<agentXfer> x,
                                          std::shared_ptr<putState> st, std::int64_t declaredSize) {
  auto leave = base::defer([&] {
    finish(x->id);
    x->cancel();
  });
  const std::string name = st->file->name();
  P::FileAcker acker;
  std::int64_t received = 0;
  std::optional<putFailure> failed;
  std::optional<P::FileEnd> fileEnd;

  while (!failed && !fileEnd) {
    auto first = co_await base::awaitPop(x->ctx, *x->ev);
    if (!first) {
      failed = putFailure{"canceled", "", false};
      break;
    }
    std::vector<fileEv> batch;
    batch.push_back(std::move(*first));
    while (!batch.back().isEnd && batch.size() < maxPiecesPerWrite) {
      auto more = x->ev->tryPop();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // Pieces up to the end event; the acknowledgements they make due.
    std::vector<base::Bytes> pieces;
    std::vector<std::int64_t> dueTotals;
    std::int64_t taken = 0;
    for (const auto& ev : batch) taken += static_cast<std::int64_t>(ev.data.size());
    for (auto& ev : batch) {
      if (ev.isEnd) {
        fileEnd = std::move(ev.end);
        break;
      }
      if (ev.data.empty()) continue;
      const auto n = static_cast<std::int64_t>(ev.data.size());
      received += n;
      if (received > declaredSize) {
        failed = putFailure{"too_large", "bildirilen boyut asildi"};
        break;
      }
      pieces.push_back(std::move(ev.data));
      if (auto due = acker.Consume(n); due.ack) dueTotals.push_back(due.total);
    }
    if (failed || pieces.empty()) continue;
    auto write = base::offload([st, pieces = std::move(pieces)] {
      std::vector<base::ByteView> views(pieces.begin(), pieces.end());
      auto r = st->file->write(views);
      if (r) {
        for (const auto& v : views) st->digest.update(v);
      }
      return r;
    });
    auto wrote = co_await std::move(write);
    // Before the acknowledgements: a service answering them at once must find the room it was given.
    x->heldBytes.fetch_sub(taken);
    if (!wrote) {
      failed = putFailure{"io", "diske yazilamadi"};
      break;
    }
    for (const auto total : dueTotals) {
      P::FileAck a;
      a.Type = P::TypeFileAck;
      a.XferID = x->id;
      a.Bytes = total;
      (void)co_await sink_->sendControl(x->ctx, a, P::TypeFileAck);
    }
  }

  if (failed) {
    auto discard = base::offload([st] { st->file->discard(); });
    co_await std::move(discard);
    if (failed->tell) co_await abort(connCtx, x->id, failed->code, failed->message);
    log_.warn("dosya yukleme basarisiz", "xfer", x->id, "ad", name, "kod", failed->code);
    co_return;
  }

  P::FileDone done;
  done.Type = P::TypeFileDone;
  done.XferID = x->id;
  done.Size = received;
  done.SHA256 = st->digest.hex();
  // Exact: a digest in upper case is no match.
  const bool matches = declaredSize == received && fileEnd->Size == received && fileEnd->SHA256 == done.SHA256;
  if (matches) {
    auto commit = base::offload([st] { return st->file->commit(); });
    auto committed = co_await std::move(commit);
    if (committed) {
      done.OK = true;
      done.Name = name;
      log_.info("dosya yuklendi", "xfer", x->id, "ad", name, "boyut", received);
    } else {
      log_.debug("yukleme dosyasi kapatilamadi", "xfer", x->id, "hata", committed.error());
      done.Code = "io";
      done.Message = "dosya kapatilamadi";
    }
  } else {
    auto discard = base::offload([st] { st->file->discard(); });
    co_await std::move(discard);
    done.Code = "checksum";
    done.Message = "boyut veya sha256 uyusmuyor";
    log_.warn("dosya sha256 uyusmazligi", "xfer", x->id, "ad", name);
  }
  (void)co_await sink_->sendControl(connCtx, done, P::TypeFileDone);
}

}  // namespace agent::files
