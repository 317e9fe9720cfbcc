#include "files/file_manager.hpp"

#include <cstdlib>
#include <vector>

#include "base/context_asio.hpp"
#include "base/worker_pool.hpp"
#include "files/interrupted_uploads.hpp"
#include "protocol/message_type.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the spawned coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::files {

namespace asio = boost::asio;
namespace P = protocol;

std::string defaultFileDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/Downloads/Quarno";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/Quarno";
}

std::shared_ptr<fileManager> newFileManager(std::shared_ptr<session::fileSink> sink, base::Logger log, std::string dir,
                                            std::int64_t maxSize, fileRuntime rt) {
  if (dir.empty()) dir = defaultFileDir();
  if (maxSize < 1 || maxSize > fileManager::maxSizeLimit) maxSize = fileManager::maxSizeLimit;
  auto m = std::make_shared<fileManager>(std::move(sink), std::move(log), std::move(dir), maxSize, std::move(rt));
  m->sweepInterruptedUploads();
  return m;
}

fileManager::fileManager(std::shared_ptr<session::fileSink> sink, base::Logger log, std::string dir, std::int64_t maxSize,
                         fileRuntime rt)
    : sink_(std::move(sink)), log_(std::move(log)), dir_(std::move(dir)), maxSize_(maxSize), rt_(std::move(rt)) {}

std::string fileManager::registerXfer(const std::shared_ptr<agentXfer>& x) {
  std::lock_guard lock(mu_);
  if (xfers_.contains(x->id)) return "protocol";
  if (xfers_.size() >= maxActive) return "busy";
  xfers_.emplace(x->id, x);
  return "";
}

std::shared_ptr<agentXfer> fileManager::get(std::uint64_t xferID) const {
  std::lock_guard lock(mu_);
  auto it = xfers_.find(xferID);
  return it == xfers_.end() ? nullptr : it->second;
}

void fileManager::finish(std::uint64_t xferID) {
  std::lock_guard lock(mu_);
  xfers_.erase(xferID);
}

std::int64_t fileManager::count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(xfers_.size());
}

void fileManager::open(const base::Context& ctx, const P::FileOpen& req) {
  if (req.Dir == "get") {
    openGet(ctx, req.XferID, req.Name);
  } else if (req.Dir == "put") {
    openPut(ctx, req.XferID, req.Name, req.Size);
  } else {
    nack(ctx, req.XferID, "protocol", "bilinmeyen yon");
  }
}

void fileManager::data(const base::Context& ctx, std::uint64_t xferID, base::ByteView payload) {
  queueEvent(ctx, xferID, fileEv{.isEnd = false, .data = base::Bytes(payload.begin(), payload.end()), .end = {}});
}

void fileManager::end(const base::Context& ctx, const P::FileEnd& fe) {
  queueEvent(ctx, fe.XferID, fileEv{.isEnd = true, .data = {}, .end = fe});
}

void fileManager::queueEvent(const base::Context& ctx, std::uint64_t xferID, fileEv ev) {
  auto x = get(xferID);
  if (!x || !x->ev || x->overflowed.load()) return;
  const auto n = static_cast<std::int64_t>(ev.data.size());
  if (x->heldBytes.fetch_add(n) + n <= agentXfer::heldBytesLimit && x->ev->tryPush(std::move(ev))) return;
  // The service ran more than 64 events or 2 MiB ahead of what was written:
  // it does not pace itself, so the upload ends here, with one abort.
  x->overflowed.store(true);
  x->cancel();
  spawn("dosya iptali gonderilirken beklenmeyen hata",
        [self = shared_from_this(), ctx, xferID]() -> asio::awaitable<void> {
          co_await self->abort(ctx, xferID, "protocol", "kredi penceresi asildi");
        });
}

void fileManager::ack(std::uint64_t xferID, std::int64_t bytes) {
  auto x = get(xferID);
  if (!x || !x->credit) return;
  // An acknowledgement of bytes never sent, or going backwards: the service
  // lost track of this download, which stops without a word.
  if (!x->credit->Ack(bytes)) x->cancel();
}

void fileManager::abortFromPeer(std::uint64_t xferID) {
  if (auto x = get(xferID)) x->cancel();
}

void fileManager::closeAll() {
  std::vector<std::shared_ptr<agentXfer>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, x] : xfers_) all.push_back(x);
  }
  for (const auto& x : all) x->cancel();
}

void fileManager::sweepInterruptedUploads() {
  spawn("yarim kalan yuklemeler temizlenirken beklenmeyen hata",
        [self = shared_from_this()]() -> asio::awaitable<void> {
          auto sweep = base::offload([dir = self->dir_] { return sweepInterrupted(dir); });
          const auto removed = co_await std::move(sweep);
          if (removed > 0) self->log_.info("yarim kalan yuklemeler silindi", "klasor", self->dir_, "adet", removed);
        });
}

void fileManager::nack(const base::Context& ctx, std::uint64_t xferID, std::string code, std::string message) {
  P::FileOpenAck r;
  r.Type = P::TypeFileOpenAck;
  r.XferID = xferID;
  r.OK = false;
  r.Code = std::move(code);
  r.Message = std::move(message);
  spawn("dosya yaniti gonderilirken beklenmeyen hata",
        [sink = sink_, ctx, r = std::move(r)]() -> asio::awaitable<void> {
          (void)co_await sink->sendControl(ctx, r, P::TypeFileOpenAck);
        });
}

asio::awaitable<void> fileManager::abort(base::Context ctx, std::uint64_t xferID, std::string_view code,
                                         std::string_view message) {
  P::FileAbort a;
  a.Type = P::TypeFileAbort;
  a.XferID = xferID;
  a.Code = code;
  a.Message = message;
  (void)co_await sink_->sendControl(std::move(ctx), a, P::TypeFileAbort);
}

}  // namespace agent::files
