#pragma once
// The link's reader: the hello and its answer, the pings, every message after.
#include "link_session.hpp"
#include "net_coordinator.hpp"

namespace service {
namespace session {

template <class WS>
asio::awaitable<void> pingLoop(std::shared_ptr<Session<WS>> s, Millis every) {
  while (!s->stopped) {
    s->pingTimer.expires_after(every);
    auto [ec] = co_await s->pingTimer.async_wait(kTuple);
    if (ec || s->stopped) co_return;
    s->push({.kind = Outgoing::Kind::Text, .data = std::string(kPing)});
  }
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

template <class WS>
asio::awaitable<void> serveLink(std::shared_ptr<Session<WS>> s, Server::Impl::LinkSetup setup) {
  auto& log = s->impl.opts.log;
  const int index = s->state->index;
  beast::flat_buffer buffer;
  const auto& net = s->impl.net;
  const NetGrant netGrant{.on = net != nullptr,
                          .punch = net && net->script().punch,
                          .tun = net && net->script().tun,
                          .alog = net && net->script().alog};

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
    switch (setup.script.mode) {
      case HandshakeScript::Mode::Ack:
        if (auto ack = buildAck(setup.script, hello, index, netGrant)) {
          s->push({.kind = Outgoing::Kind::Text, .data = std::move(*ack)});
          log.info("el sikismasi tamam", "baglanti", index);
          bool flowControl = false;
          for (const auto& f : grantedFeatures(setup.script, offeredFeatures(hello), netGrant))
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
    // Published after the answer is queued, so that whatever a test sends
    // once it saw the hello goes out behind the ack.
    s->state->setHello(std::move(hello));
  }
  while (!ec) {
    std::tie(ec, n) = co_await s->ws.async_read(buffer, kTuple);
    if (ec) break;
    Message m;
    m.binary = !s->ws.got_text();
    m.data = beast::buffers_to_string(buffer.data());
    buffer.consume(n);
    if (!m.binary) m.type = messageType(m.data);
    if (net && net->take(s->state, m)) continue;
    if (s->routes && s->routes->deliver(m)) continue;
    if (m.type == protocol::TypeDeviceCertRequest) answerDeviceCert(s, m.data);
    s->state->record(std::move(m));
  }
  if (s->routes) s->routes->linkClosed();
  if (net) net->linkClosed(*s->state);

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

}  // namespace session
}  // namespace service
