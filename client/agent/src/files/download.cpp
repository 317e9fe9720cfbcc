// Downloads: the checks of "file_open" with "get", and the worker that sends
// the file in numbered pieces under the credit window and the rate limit.
#include <unistd.h>

#include <cerrno>

#include "base/scope.hpp"
#include "base/worker_pool.hpp"
#include "files/file_manager.hpp"
#include "files/send_file.hpp"
#include "protocol/file_digest.hpp"
#include "protocol/file_names.hpp"
#include "protocol/file_rate.hpp"
#include "protocol/frame.hpp"
#include "protocol/message_type.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the spawned coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::files {

namespace asio = boost::asio;
namespace P = protocol;

// The open file and the digest of what was read, shared with the pool's jobs.
struct getState {
  explicit getState(int f) : fd(f) {}
  ~getState() { ::close(fd); }
  getState(const getState&) = delete;
  getState& operator=(const getState&) = delete;
  int fd;
  P::FileDigest digest;
};

namespace {

constexpr std::size_t pieceBytes = 32768;

// One read: a frame buffer with the header's room in front, or end of file
// (n 0), or a read error (n < 0).
struct readPiece {
  base::Bytes frame;
  ssize_t n = 0;
};

readPiece readNext(getState& st) {
  readPiece p;
  p.frame.resize(P::FrameHeaderSize + pieceBytes);
  do {
    p.n = ::read(st.fd, p.frame.data() + P::FrameHeaderSize, pieceBytes);
  } while (p.n < 0 && errno == EINTR);
  if (p.n > 0) {
    p.frame.resize(P::FrameHeaderSize + static_cast<std::size_t>(p.n));
    st.digest.update(base::ByteView(p.frame).subspan(P::FrameHeaderSize));
  }
  return p;
}

}  // namespace

void fileManager::openGet(const base::Context& ctx, std::uint64_t xferID, const std::string& name) {
  if (!P::ValidExistingFileName(name)) return nack(ctx, xferID, "bad_name", "gecersiz dosya adi");
  auto file = openToSend(dir_ + "/" + name);
  if (!file) return nack(ctx, xferID, "not_found", file.error().text());
  auto st = std::make_shared<getState>(file->fd);
  const auto size = file->size;
  if (size > maxSize_) return nack(ctx, xferID, "too_large", "dosya boyutu siniri asiliyor");

  auto [xctx, cancel] = base::withCancel(ctx);
  auto x = std::make_shared<agentXfer>();
  x->id = xferID;
  x->dir = "get";
  x->ctx = xctx;
  x->cancel = cancel;
  x->credit = P::NewFileCredit(agentXfer::creditWindow);
  if (auto code = registerXfer(x); !code.empty()) {
    cancel();
    return nack(ctx, xferID, std::move(code), "es zamanli aktarim siniri");
  }
  spawn("dosya indirme gorevinde beklenmeyen hata",
        [self = shared_from_this(), ctx, x, st, name, size]() -> asio::awaitable<void> {
          P::FileOpenAck okAck;
          okAck.Type = P::TypeFileOpenAck;
          okAck.XferID = x->id;
          okAck.OK = true;
          okAck.Name = name;
          okAck.Size = size;
          (void)co_await self->sink_->sendControl(ctx, okAck, P::TypeFileOpenAck);
          self->log_.info("dosya indirme basladi", "xfer", x->id, "ad", name, "boyut", size);
          co_await self->runGet(x, st, size);
        });
}

asio::awaitable<void> fileManager::runGet(std::shared_ptr<agentXfer> x, std::shared_ptr<getState> st,
                                          std::int64_t size) {
  auto leave = base::defer([&] {
    x->cancel();
    finish(x->id);
  });
  auto rate = P::NewFileRate(static_cast<double>(rt_.rate));
  std::int64_t sent = 0;
  std::uint32_t seq = 0;
  for (;;) {
    auto read = base::offload([st] { return readNext(*st); });
    auto piece = co_await std::move(read);
    if (piece.n < 0) {
      co_await abort(x->ctx, x->id, "io", "dosya okunamadi");
      co_return;
    }
    if (piece.n == 0) break;
    const auto n = static_cast<std::int64_t>(piece.n);
    sent += n;
    if (sent > size) {
      co_await abort(x->ctx, x->id, "changed", "dosya aktarim sirasinda degisti");
      co_return;
    }
    auto reserved = co_await x->credit->Reserve(x->ctx, n);
    if (!reserved) co_return;
    auto paced = co_await rate.Wait(x->ctx, n);
    if (!paced) co_return;
    P::WriteFrameHeader(std::span<std::uint8_t, P::FrameHeaderSize>(piece.frame.data(), P::FrameHeaderSize),
                        P::FrameFileData, x->id, seq, 0);
    auto sentOK = co_await sink_->sendBinary(x->ctx, std::move(piece.frame));
    if (!sentOK) co_return;
    ++seq;
  }
  if (sent != size) {
    co_await abort(x->ctx, x->id, "changed", "dosya aktarim sirasinda degisti");
    co_return;
  }
  P::FileEnd fe;
  fe.Type = P::TypeFileEnd;
  fe.XferID = x->id;
  fe.Size = sent;
  fe.SHA256 = st->digest.hex();
  (void)co_await sink_->sendControl(x->ctx, fe, P::TypeFileEnd);
  log_.info("dosya indirme tamam", "xfer", x->id, "boyut", sent);
}

}  // namespace agent::files
