#include "connection_state.hpp"

#include <chrono>

#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "base/sprintf.hpp"
#include "protocol/envelope.hpp"

namespace service {
namespace {

constexpr Millis kSendTimeout{10'000};

base::Error timeoutError(std::string_view what, Millis timeout) {
  return base::errorf("%s %v icinde gelmedi", std::string(what), timeout);
}

template <class Pred>
bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Millis timeout, Pred pred) {
  return cv.wait_for(lock, timeout, pred);
}

}  // namespace

void Connection::State::setHello(std::string text) {
  {
    std::lock_guard lock(mu);
    helloText = std::move(text);
  }
  cv.notify_all();
}

void Connection::State::record(Message message) {
  {
    std::lock_guard lock(mu);
    ++received;
    if (message.type == protocol::TypePong) {
      protocol::Pong pong;
      if (base::json::decode(message.data, pong)) {
        pongs.push_back(std::move(pong));
        if (pongs.size() > inboxLimit) pongs.pop_front();
      }
    }
    inbox.push_back(std::move(message));
    if (inbox.size() > inboxLimit) inbox.pop_front();
  }
  cv.notify_all();
}

void Connection::State::setClosed(CloseInfo info) {
  {
    std::lock_guard lock(mu);
    if (!closeInfo) closeInfo = std::move(info);
  }
  cv.notify_all();
}

int Connection::index() const { return state_->index; }
UpgradeRequest Connection::upgrade() const { return state_->upgrade; }

base::Result<std::string> Connection::awaitHelloText(Millis timeout) const {
  std::unique_lock lock(state_->mu);
  if (!waitFor(lock, state_->cv, timeout, [&] { return state_->helloText || state_->closeInfo; }))
    return base::fail(timeoutError("hello", timeout));
  if (!state_->helloText) return base::fail("hello gelmeden baglanti kapandi");
  return *state_->helloText;
}

base::Result<boost::json::value> Connection::awaitHelloValue(Millis timeout) const {
  auto text = awaitHelloText(timeout);
  if (!text) return base::fail(text.error());
  return base::json::parse(*text);
}

base::Result<protocol::Hello> Connection::awaitHello(Millis timeout) const {
  auto text = awaitHelloText(timeout);
  if (!text) return base::fail(text.error());
  protocol::Hello hello;
  if (auto r = base::json::decode(*text, hello); !r) return base::fail(r.error());
  if (hello.Type != protocol::TypeHello)
    return base::fail(base::errorf("ilk mesaj hello degil: %q", hello.Type));
  return hello;
}

namespace {

// Takes the first inbox message that `match` accepts, waiting for one.
template <class Match>
base::Result<Message> take(Connection::State& s, Millis timeout, std::string_view what, Match match) {
  std::unique_lock lock(s.mu);
  std::optional<Message> found;
  auto ready = [&] {
    for (auto it = s.inbox.begin(); it != s.inbox.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        s.inbox.erase(it);
        return true;
      }
    }
    return s.closeInfo.has_value();
  };
  if (!waitFor(lock, s.cv, timeout, ready)) return base::fail(timeoutError(what, timeout));
  if (!found) return base::fail(base::errorf("%s gelmeden baglanti kapandi", std::string(what)));
  return std::move(*found);
}

}  // namespace

base::Result<Message> Connection::next(Millis timeout) {
  return take(*state_, timeout, "mesaj", [](const Message&) { return true; });
}

base::Result<Message> Connection::nextWhere(const std::function<bool(const Message&)>& match, Millis timeout) {
  return take(*state_, timeout, "mesaj", match);
}

base::Result<std::string> Connection::nextRawOfType(std::string_view type, Millis timeout) {
  auto m = take(*state_, timeout, type, [&](const Message& m) { return !m.binary && m.type == type; });
  if (!m) return base::fail(m.error());
  return std::move(m->data);
}

base::Result<boost::json::value> Connection::nextOfType(std::string_view type, Millis timeout) {
  auto raw = nextRawOfType(type, timeout);
  if (!raw) return base::fail(raw.error());
  return base::json::parse(*raw);
}

base::Result<base::Bytes> Connection::nextBinary(Millis timeout) {
  auto m = take(*state_, timeout, "ikili mesaj", [](const Message& m) { return m.binary; });
  if (!m) return base::fail(m.error());
  return base::Bytes(m->data.begin(), m->data.end());
}

base::Result<Connection::Frame> Connection::nextFrame(Millis timeout) {
  auto bytes = nextBinary(timeout);
  if (!bytes) return base::fail(bytes.error());
  auto view = protocol::DecodeBodyFrame(*bytes);
  if (!view) return base::fail(view.error());
  return Frame{view->kind, view->id, view->seq, view->fin, base::Bytes(view->payload.begin(), view->payload.end())};
}

std::vector<Message> Connection::pending() const {
  std::lock_guard lock(state_->mu);
  return {state_->inbox.begin(), state_->inbox.end()};
}

std::vector<protocol::Pong> Connection::pongs() const {
  std::lock_guard lock(state_->mu);
  return {state_->pongs.begin(), state_->pongs.end()};
}

std::size_t Connection::receivedCount() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

namespace {

base::Result<void> submitAndWait(Connection::State& s, Outgoing item) {
  auto promise = std::make_shared<std::promise<base::Result<void>>>();
  auto future = promise->get_future();
  item.done = std::move(promise);
  s.submit(std::move(item));
  if (future.wait_for(kSendTimeout) != std::future_status::ready)
    return base::fail(base::errorf("gonderim %v icinde bitmedi", kSendTimeout));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::fail("sunucu durdu");
  }
}

}  // namespace

base::Result<void> Connection::sendText(std::string text) {
  return submitAndWait(*state_, {.kind = Outgoing::Kind::Text, .data = std::move(text)});
}

base::Result<void> Connection::sendJSON(const boost::json::value& value) {
  return sendText(boost::json::serialize(value));
}

base::Result<void> Connection::sendBinary(base::Bytes bytes) {
  return submitAndWait(*state_, {.kind = Outgoing::Kind::Binary, .data = std::string(bytes.begin(), bytes.end())});
}

base::Result<void> Connection::sendFrame(protocol::FrameKind kind, std::uint64_t id, std::uint32_t seq, bool fin,
                                         base::ByteView payload) {
  return sendBinary(protocol::EncodeBodyFrame(kind, id, seq, fin, payload));
}

base::Result<void> Connection::ping() { return sendText(R"({"type":"ping"})"); }

base::Result<void> Connection::sendConfigUpdate(std::vector<protocol::TunnelSpec> tunnels,
                                                std::optional<protocol::AgentSettings> settings) {
  protocol::ConfigUpdate update;
  update.Type = std::string(protocol::TypeConfigUpdate);
  update.Tunnels = std::move(tunnels);
  update.Settings = std::move(settings);
  auto text = protocol::Marshal(update, protocol::TypeConfigUpdate);
  if (!text) return base::fail(text.error());
  return sendText(std::move(*text));
}

base::Result<void> Connection::sendBye(std::string code, std::string reason) {
  protocol::Bye bye;
  bye.Type = std::string(protocol::TypeBye);
  bye.Code = std::move(code);
  bye.Reason = std::move(reason);
  auto text = protocol::Marshal(bye, protocol::TypeBye);
  if (!text) return base::fail(text.error());
  return sendText(std::move(*text));
}

base::Result<void> Connection::close(std::uint16_t code, std::string reason) {
  return submitAndWait(*state_, {.kind = Outgoing::Kind::Close, .code = code, .reason = std::move(reason)});
}

base::Result<void> Connection::drop() { return submitAndWait(*state_, {.kind = Outgoing::Kind::Drop}); }

base::Result<void> Connection::freeze() { return submitAndWait(*state_, {.kind = Outgoing::Kind::Freeze}); }

bool Connection::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closeInfo.has_value();
}

base::Result<CloseInfo> Connection::awaitClosed(Millis timeout) const {
  std::unique_lock lock(state_->mu);
  if (!waitFor(lock, state_->cv, timeout, [&] { return state_->closeInfo.has_value(); }))
    return base::fail(timeoutError("baglanti sonu", timeout));
  return *state_->closeInfo;
}

}  // namespace service
