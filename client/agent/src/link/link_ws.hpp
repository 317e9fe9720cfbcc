#pragma once
// The WebSocket link over a corkable transport, plain or TLS. Included by
// link_ws_plain.cpp and link_ws_tls.cpp only, the two files of the agent that
// instantiate the WebSocket stream, one kind each.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "base/done_watch.hpp"
#include "base/sprintf.hpp"
#include "link/cork_stream.hpp"
#include "link/link.hpp"
#include "process/close_on_exec.hpp"

namespace agent::link::wslink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Transport = CorkStream<tcp::socket>;
using PlainWs = websocket::stream<Transport>;
using TlsWs = websocket::stream<beast::ssl_stream<Transport>>;

inline Transport& transportOf(PlainWs& ws) { return ws.next_layer(); }
inline Transport& transportOf(TlsWs& ws) { return ws.next_layer().next_layer(); }

// Client frames are masked through the stream's write buffer; a larger one
// means fewer, larger writes into the cork. A whole body frame (64 KiB and
// its header) fits.
constexpr std::size_t kWriteBufferBytes = 128 * 1024;
// Unsent bytes the kernel may hold for the link (half a batch).
constexpr int kNotSentLowat = 256 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline base::Error stepError(std::string_view step, const error_code& ec) {
  return base::Error(base::sprintf("%s: %s", step, ec.message()));
}

template <class Ws>
class WsLink final : public Link {
 public:
  static constexpr bool kSecure = std::is_same_v<Ws, TlsWs>;

  template <class... Args>
  WsLink(asio::any_io_executor ex, std::shared_ptr<const TlsConfig> tls, bool cork, Args&&... args)
      : ex_(ex),
        tls_(std::move(tls)),
        ws_(ex, std::forward<Args>(args)...),
        resolver_(ex),
        pongWait_(ex),
        cork_(cork) {}

  // Connect, TLS and upgrade within the dial time-out. Empty on success.
  // Defined in link_ws_open.hpp, compiled apart from the rest of the link.
  asio::awaitable<std::optional<DialFailure>> open(base::Context parent, const LinkAddress& addr,
                                                   const DialRequest& req);

  asio::awaitable<base::Result<Message>> read(base::Context ctx) override {
    auto self = shared_from_this();
    // The read loop runs on the link's executor already; a hop is needed only from elsewhere.
    if ((co_await asio::this_coro::executor) == ex_) co_return co_await readHere(std::move(ctx));
    co_return co_await asio::co_spawn(ex_, readHere(std::move(ctx)), asio::use_awaitable);
  }

  std::optional<CloseStatus> closeStatus() const override { return peerClose_; }

  asio::awaitable<base::Result<void>> ping(base::Context ctx) override {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(ex_, pingHere(std::move(ctx)), asio::use_awaitable);
  }

  std::uint64_t transportWrites() const override { return transportOf(const_cast<Ws&>(ws_)).transportWrites(); }
  bool secure() const override { return kSecure; }

  asio::any_io_executor executor() const override { return ex_; }
  bool corkable() const override { return cork_; }
  void cork() override { transportOf(ws_).cork(); }

  asio::awaitable<base::Result<void>> writeMessage(MessageKind kind, base::ByteView data,
                                                   std::optional<std::chrono::nanoseconds> timeout) override {
    if (closed_) co_return base::fail("write: link closed");
    std::optional<base::CancelableContext> deadline;
    std::optional<base::DoneWatch> watch;
    if (timeout) {
      deadline = base::withTimeout(base::Context::background(), *timeout);
      watch.emplace(deadline->ctx, ex_, closer());
    }
    ws_.text(kind == MessageKind::Text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    if (ec) {
      if (deadline && deadline->ctx.done()) co_return base::fail(base::errorf("write: %w", *deadline->ctx.err()));
      co_return base::fail(stepError("write", ec));
    }
    co_return base::Result<void>();
  }

  asio::awaitable<base::Result<void>> uncork(std::chrono::nanoseconds timeout) override {
    co_return co_await transportOf(ws_).uncork(timeout);
  }
  void uncorkDiscard() override { transportOf(ws_).uncorkDiscard(); }

  void closeNow() override {
    asio::dispatch(ex_, [self = std::static_pointer_cast<WsLink>(shared_from_this())] { self->closeHere(); });
  }

 private:
  std::function<void()> closer() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) static_cast<WsLink&>(*self).closeHere();
    };
  }

  void closeHere() {
    closed_ = true;
    error_code ignored;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close(ignored);
    pongWait_.cancel();
  }

  asio::awaitable<base::Result<Message>> readHere(base::Context ctx) {
    if (closed_) co_return base::fail("read: link closed");
    if (ctx.done()) {
      closeHere();
      co_return base::fail(*ctx.err());
    }
    base::DoneWatch watch(ctx, ex_, closer());
    readBuf_.clear();
    auto [ec, n] = co_await ws_.async_read(readBuf_, kTuple);
    (void)n;
    if (ec) {
      const bool byContext = ctx.done();
      closeHere();
      if (byContext) co_return base::fail(*ctx.err());
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        peerClose_ =
            CloseStatus{static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
        co_return base::fail(
            base::errorf("%w: status = %d and reason = %q", errPeerClosed, peerClose_->code, peerClose_->reason));
      }
      if (ec == websocket::error::message_too_big) {
        co_return base::fail(base::errorf("read: %w of %d bytes", errReadLimit, readLimit_));
      }
      co_return base::fail(stepError("read", ec));
    }
    Message message;
    message.kind = ws_.got_text() ? MessageKind::Text : MessageKind::Binary;
    const auto bytes = readBuf_.data();
    message.data.assign(static_cast<const char*>(bytes.data()), bytes.size());
    co_return message;
  }

  asio::awaitable<base::Result<void>> pingHere(base::Context ctx) {
    if (closed_) co_return base::fail("ping: link closed");
    if (ctx.done()) {
      closeHere();
      co_return base::fail(*ctx.err());
    }
    base::DoneWatch watch(ctx, ex_, closer());
    const std::string payload = std::to_string(++pingSeq_);
    awaitedPong_ = payload;
    pongSeen_ = false;
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), kTuple);
    while (!ec && !pongSeen_ && !closed_) {
      pongWait_.expires_at(asio::steady_timer::time_point::max());
      co_await pongWait_.async_wait(kTuple);
    }
    if (pongSeen_) co_return base::Result<void>();
    if (ctx.done()) co_return base::fail(*ctx.err());
    if (ec) co_return base::fail(stepError("ping", ec));
    co_return base::fail("ping: link closed");
  }

  asio::any_io_executor ex_;
  std::shared_ptr<const TlsConfig> tls_;  // outlives the stream that uses its context
  Ws ws_;
  tcp::resolver resolver_;
  asio::steady_timer pongWait_;
  beast::flat_buffer readBuf_;
  std::optional<CloseStatus> peerClose_;
  std::string awaitedPong_;
  std::uint64_t pingSeq_ = 0;
  std::size_t readLimit_ = kReadLimit;
  bool pongSeen_ = false;
  bool closed_ = false;
  bool cork_;
};

template <class Ws, class... Args>
asio::awaitable<std::expected<std::shared_ptr<Link>, DialFailure>> openLink(base::Context ctx, const LinkAddress& addr,
                                                                            const DialRequest& req,
                                                                            std::shared_ptr<const TlsConfig> tls,
                                                                            Args&&... args) {
  auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<WsLink<Ws>>(ex, std::move(tls), req.cork, std::forward<Args>(args)...);
  if (auto failure = co_await link->open(std::move(ctx), addr, req)) {
    link->closeNow();
    co_return std::unexpected(std::move(*failure));
  }
  co_return std::shared_ptr<Link>(std::move(link));
}

}  // namespace agent::link::wslink
