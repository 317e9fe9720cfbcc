#pragma once
// One link served over a WebSocket stream of either kind: the upgrade
// request and its checks, the hello exchange, the test's sends and the record
// of everything the agent sends. Included by the plain and the TLS unit only,
// so each compiles one instantiation (Beast is heavy).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <type_traits>
#include <vector>

#include "base/sprintf.hpp"
#include "cork_stream.hpp"
#include "file_route.hpp"
#include "hello_ack.hpp"
#include "protocol/envelope.hpp"
#include "server_impl.hpp"
#include "upgrade_check.hpp"

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace session {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPing = R"({"type":"ping"})";
constexpr std::size_t kMaxCloseReason = 123;  // what fits in a close frame
// Message bytes the writer gathers into one write at most.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

using Transport = CorkStream<beast::tcp_stream>;

// The cork under the WebSocket (and TLS) layers of a link stream.
template <class Stream>
Transport& transportOf(Stream& stream) {
  if constexpr (std::is_same_v<Stream, Transport>)
    return stream;
  else
    return transportOf(stream.next_layer());
}

// The step between accepting TCP and reading the upgrade request: nothing
// for plain TCP; the TLS unit specialises it with the server handshake.
template <class Stream>
struct StreamHandshake {
  static asio::awaitable<beast::error_code> run(Stream&) { co_return beast::error_code{}; }
};

template <class WS>
struct Session : std::enable_shared_from_this<Session<WS>> {
  template <class... Args>
  Session(Server::Impl& impl, Args&&... args)
      : impl(impl), ws(std::forward<Args>(args)...), wake(impl.ioc), pingTimer(impl.ioc) {}

  Server::Impl& impl;
  WS ws;
  asio::steady_timer wake;       // wakes the writer when the queue gets an item
  asio::steady_timer pingTimer;  // the periodic ping
  std::deque<Outgoing> queue;
  bool stopped = false;
  bool closeStarted = false;
  std::shared_ptr<Connection::State> state;
  // Set once the ack went out: this link serves the public side.
  std::shared_ptr<pub::LinkRoutes> routes;

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  void stop() {
    stopped = true;
    wake.cancel();
    pingTimer.cancel();
  }

  // On the I/O thread. Takes the item now: a failure is told at once.
  void push(Outgoing item) {
    if (stopped) {
      item.finish(base::fail("baglanti kapali"));
      return;
    }
    if (item.kind == Outgoing::Kind::Drop) {
      // Not queued: a drop must work even while a write is stuck.
      closeSocket();
      item.finish({});
      return;
    }
    if (item.kind == Outgoing::Kind::Freeze) {
      transportOf(ws.next_layer()).freeze();
      item.finish({});
      return;
    }
    queue.push_back(std::move(item));
    wake.cancel();
  }
};

template <class WS>
asio::awaitable<void> closeLink(std::shared_ptr<Session<WS>> s, Outgoing item) {
  const std::string_view reason = std::string_view(item.reason).substr(0, kMaxCloseReason);
  websocket::close_reason why(item.code);
  why.reason.assign(reason.data(), reason.size());
  // The close completes only with the agent's answer, which the agent
  // may never give: the sender learns the end from awaitClosed.
  item.finish({});
  s->closeStarted = true;
  auto [cec] = co_await s->ws.async_close(why, kTuple);
  // The close read the agent's answer, so the reader only sees an abort:
  // the outcome is told from here.
  CloseInfo info;
  info.peerClosed = !cec;
  info.code = s->ws.reason().code;
  info.reason = std::string(s->ws.reason().reason.data(), s->ws.reason().reason.size());
  if (cec) info.error = cec.message();
  s->state->setClosed(std::move(info));
}

// Writes the queue in batches: the messages queued so far go out corked, in
// one write, and each is told its outcome once that write is over.
template <class WS>
asio::awaitable<void> writeLoop(std::shared_ptr<Session<WS>> s) {
  std::vector<Outgoing> batch;
  while (!s->stopped) {
    if (s->queue.empty()) {
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(kTuple);
      continue;
    }
    if (s->queue.front().kind == Outgoing::Kind::Close) {
      Outgoing item = std::move(s->queue.front());
      s->queue.pop_front();
      co_await closeLink(s, std::move(item));
      continue;
    }
    std::size_t bytes = 0;
    while (!s->queue.empty() && s->queue.front().kind != Outgoing::Kind::Close && bytes < kWriteBatchBytes) {
      bytes += s->queue.front().data.size();
      batch.push_back(std::move(s->queue.front()));
      s->queue.pop_front();
    }
    auto& transport = transportOf(s->ws.next_layer());
    transport.cork();
    beast::error_code ec;
    for (const auto& item : batch) {
      if (item.kind == Outgoing::Kind::Drop) continue;
      s->ws.text(item.kind == Outgoing::Kind::Text);
      auto [wec, n] = co_await s->ws.async_write(asio::buffer(item.data), kTuple);
      (void)n;
      if (wec) {
        ec = wec;
        break;
      }
    }
    auto [uec, un] = co_await transport.async_uncork(kTuple);
    (void)un;
    if (!ec) ec = uec;
    // Told after the write, so that what they set off joins the next batch.
    for (auto& item : batch) {
      if (ec)
        item.finish(base::fail(base::errorf("yazim basarisiz: %s", ec.message())));
      else
        item.finish({});
    }
    batch.clear();
  }
  for (auto& item : s->queue) item.finish(base::fail("baglanti kapali"));
  s->queue.clear();
}

template <class WS>
asio::awaitable<void> pingLoop(std::shared_ptr<Session<WS>> s, Millis every) {
  while (!s->stopped) {
    s->pingTimer.expires_after(every);
    auto [ec] = co_await s->pingTimer.async_wait(kTuple);
    if (ec || s->stopped) co_return;
    s->push({.kind = Outgoing::Kind::Text, .data = std::string(kPing)});
  }
}

template <class WS>
std::function<void(Outgoing)> submitter(const std::shared_ptr<Session<WS>>& s) {
  // Once the server is gone the post is dropped with the item, whose broken
  // promise tells the waiting sender.
  return [weak = std::weak_ptr<Session<WS>>(s), poster = s->impl.poster](Outgoing item) {
    // On the I/O thread an item joins the queue at once. A failed item is
    // told later, never from inside its sender's call: a sender may submit
    // in a loop over state that the outcome changes.
    if (poster->onThread()) {
      if (auto live = weak.lock();
          live && !live->stopped && item.kind != Outgoing::Kind::Drop && item.kind != Outgoing::Kind::Freeze) {
        live->push(std::move(item));
        return;
      }
    }
    poster->post([weak, item = std::move(item)]() mutable {
      if (auto live = weak.lock())
        live->push(std::move(item));
      else
        item.finish(base::fail("baglanti kapali"));
    });
  };
}

inline std::string messageType(const std::string& text) {
  auto type = protocol::PeekType(text);
  return type ? *type : std::string();
}

// The scripted answer to a certificate request, now or after its delay.
template <class WS>
void answerDeviceCert(const std::shared_ptr<Session<WS>>& s, std::string_view request) {
  auto answer = s->impl.answerDeviceCert(request);
  if (!answer) return;
  if (answer->delay.count() <= 0) {
    s->push({.kind = Outgoing::Kind::Text, .data = std::move(answer->text)});
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(s->impl.ioc, answer->delay);
  timer->async_wait([timer, submit = s->state->submit, text = std::move(answer->text)](beast::error_code ec) mutable {
    if (!ec) submit({.kind = Outgoing::Kind::Text, .data = std::move(text)});
  });
}

// The hello, the scripted answer, then every message until the link ends.
template <class WS>
asio::awaitable<void> serveLink(std::shared_ptr<Session<WS>> s, Server::Impl::LinkSetup setup) {
  auto& log = s->impl.opts.log;
  const int index = s->state->index;
  beast::flat_buffer buffer;

  asio::steady_timer helloTimer(s->impl.ioc, s->impl.opts.helloTimeout);
  helloTimer.async_wait([weak = std::weak_ptr<Session<WS>>(s)](beast::error_code ec) {
    if (ec) return;
    if (auto live = weak.lock()) live->closeSocket();
  });
  auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
  helloTimer.cancel();
  if (!ec) {
    std::string hello = beast::buffers_to_string(buffer.data());
    buffer.consume(n);
    s->state->setHello(hello);
    switch (setup.script.mode) {
      case HandshakeScript::Mode::Ack:
        if (auto ack = buildAck(setup.script, hello, index)) {
          s->push({.kind = Outgoing::Kind::Text, .data = std::move(*ack)});
          log.info("el sikismasi tamam", "baglanti", index);
          bool flowControl = false;
          for (const auto& f : grantedFeatures(setup.script, offeredFeatures(hello)))
            if (f == "flow_control") flowControl = true;
          s->routes = std::make_shared<pub::LinkRoutes>(s->state->submit, s->impl.poster, s->impl.ioc.get_executor(),
                                                        flowControl);
          s->impl.publicSide.addLink(s->routes);
        } else {
          log.error("hello_ack olusturulamadi", "hata", ack.error());
        }
        if (setup.pingEvery.count() > 0) asio::co_spawn(s->impl.ioc, pingLoop(s, setup.pingEvery), asio::detached);
        break;
      case HandshakeScript::Mode::Raw:
        s->push({.kind = Outgoing::Kind::Text, .data = setup.script.raw});
        break;
      case HandshakeScript::Mode::Silent:
        break;
    }
  }
  while (!ec) {
    std::tie(ec, n) = co_await s->ws.async_read(buffer, kTuple);
    if (ec) break;
    Message m;
    m.binary = !s->ws.got_text();
    m.data = beast::buffers_to_string(buffer.data());
    buffer.consume(n);
    if (!m.binary) m.type = messageType(m.data);
    if (s->routes && s->routes->deliver(m)) continue;
    if (m.type == protocol::TypeDeviceCertRequest) answerDeviceCert(s, m.data);
    s->state->record(std::move(m));
  }
  if (s->routes) s->routes->linkClosed();

  CloseInfo info;
  const bool closeTellsEnd = s->closeStarted && ec == asio::error::operation_aborted;
  if (ec == websocket::error::closed) {
    info.peerClosed = true;
    info.code = s->ws.reason().code;
    info.reason = std::string(s->ws.reason().reason.data(), s->ws.reason().reason.size());
  } else {
    info.error = ec.message();
  }
  log.info("baglanti bitti", "baglanti", index, "kod", static_cast<int>(info.code), "hata", info.error);
  s->stop();
  s->closeSocket();
  if (!closeTellsEnd) s->state->setClosed(std::move(info));
}

template <class WS>
asio::awaitable<void> refuse(Session<WS>& s, int status, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(refusalText(status));
  res.prepare_payload();
  co_await http::async_write(s.ws.next_layer(), res, kTuple);
  s.closeSocket();
}

// A request to the browser sign-in endpoints: the scripted answer, after its
// delay, then the connection ends.
template <class WS>
asio::awaitable<void> answerDevice(Session<WS>& s, const http::request<http::string_body>& req) {
  DeviceRequest dr;
  dr.path = std::string(req.target());
  dr.body = req.body();
  dr.at = std::chrono::steady_clock::now();
  DeviceAnswer answer = s.impl.answerDeviceLogin(std::move(dr));
  if (answer.delay.count() > 0) {
    beast::get_lowest_layer(s.ws).expires_never();
    asio::steady_timer wait(s.impl.ioc, answer.delay);
    co_await wait.async_wait(kTuple);
  }
  http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
  res.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.keep_alive(false);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  beast::get_lowest_layer(s.ws).expires_after(s.impl.opts.httpReadTimeout);
  co_await http::async_write(s.ws.next_layer(), res, kTuple);
  s.closeSocket();
}

template <class WS>
asio::awaitable<void> serveUpgrade(std::shared_ptr<Session<WS>> s) {
  Server::Impl& impl = s->impl;
  const auto closer = impl.addCloser(impl.ioc.get_executor(), [weak = std::weak_ptr<Session<WS>>(s)] {
    if (auto live = weak.lock()) {
      live->stop();
      live->closeSocket();
    }
  });
  auto& lowest = beast::get_lowest_layer(s->ws);
  lowest.expires_after(impl.opts.httpReadTimeout);

  if (auto ec = co_await StreamHandshake<typename WS::next_layer_type>::run(s->ws.next_layer())) {
    impl.opts.log.warn("TLS el sikismasi basarisiz", "hata", ec.message());
    s->closeSocket();
    impl.removeCloser(closer);
    co_return;
  }

  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  auto [ec, n] = co_await http::async_read(s->ws.next_layer(), buffer, parser, kTuple);
  (void)n;
  if (ec) {
    impl.opts.log.warn("istek okunamadi", "hata", ec.message());
    s->closeSocket();
    impl.removeCloser(closer);
    co_return;
  }
  const auto& req = parser.get();
  if (std::string_view(req.target()).starts_with(kDevicePathPrefix)) {
    co_await answerDevice(*s, req);
    impl.removeCloser(closer);
    co_return;
  }
  if (req.method() == http::verb::get) {
    if (auto route = impl.takeFileRoute(req.target())) {
      lowest.expires_never();
      auto& stream = s->ws.next_layer();
      co_await writeFileRoute(stream, *route, [&stream]() -> asio::awaitable<void> {
        char sink[512];
        for (;;) {
          auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
          (void)rn;
          if (rec) co_return;
        }
      });
      s->closeSocket();
      impl.removeCloser(closer);
      co_return;
    }
  }
  UpgradeRequest up;
  up.method = std::string(req.method_string());
  up.target = std::string(req.target());
  for (const auto& field : req) up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const int status = impl.decide(up, websocket::is_upgrade(req));
  if (status != 101) {
    impl.opts.log.info("yukseltme reddedildi", "durum", status, "yol", up.target);
    co_await refuse(*s, status, req.version());
    impl.removeCloser(closer);
    co_return;
  }

  lowest.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = impl.opts.httpReadTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s->ws.set_option(timeouts);
  s->ws.read_message_max(impl.opts.maxMessageBytes);
  s->ws.auto_fragment(false);
  auto [aec] = co_await s->ws.async_accept(req, kTuple);
  if (aec) {
    impl.opts.log.warn("websocket kabul edilemedi", "hata", aec.message());
    s->closeSocket();
    impl.removeCloser(closer);
    co_return;
  }

  const auto setup = impl.linkSetup();
  s->state = impl.newConnection(up, submitter(s));
  impl.opts.log.info("baglanti kabul edildi", "baglanti", s->state->index);
  asio::co_spawn(impl.ioc, writeLoop(s), asio::detached);
  co_await serveLink(s, setup);
  impl.removeCloser(closer);
}

}  // namespace session
}  // namespace service
