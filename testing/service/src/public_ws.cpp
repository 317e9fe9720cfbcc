#include "public_ws.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"
#include "base/saturate.hpp"
#include "base/strings.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/tunnels.hpp"
#include "protocol/window_update.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these long coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace service::pub {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWSRead = 64 * 1024;  // one read from a visitor, one frame to the agent
constexpr std::size_t kRetiredKept = 4096;

// Whether the comma-separated `list` holds `token` (in any letter case).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (base::equalFoldASCII(base::trimSpace(list.substr(0, comma)), token)) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

bool safeField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 32 || c >= 127 || c == ':') return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string fieldLines(const protocol::Header& headers, bool skipFraming) {
  std::string out;
  for (const auto& [name, values] : headers) {
    const auto key = canonicalKey(name);
    if (skipFraming && (key == "Content-Length" || key == "Transfer-Encoding" || key == "Connection")) continue;
    for (const auto& v : values) {
      if (!safeField(name, v)) continue;
      out += name + ": " + v + "\r\n";
    }
  }
  return out;
}

std::string statusLine(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

}  // namespace

// One visitor's tunnel as the link and the visitor's two coroutines see it.
class WSTunnel : public std::enable_shared_from_this<WSTunnel> {
 public:
  WSTunnel(const asio::any_io_executor& ex, std::weak_ptr<LinkRoutes> link, std::uint64_t id, bool credit)
      : id(id), credit(credit), wake(ex), roomWake(ex), link_(std::move(link)) {}

  const std::uint64_t id;
  const bool credit;
  Notifier wake;      // the writer toward the visitor
  Notifier roomWake;  // the reader from the visitor, waiting for credit or link room
  std::optional<protocol::WSAccept> accept;
  std::deque<std::string> toVisitor;
  bool agentClosed = false;
  bool linkLost = false;
  bool visitorGone = false;
  bool finished = false;  // the writer is done; the reader stops too
  std::int64_t window = kInitialWindow;
  std::size_t backlog = 0;  // frame bytes handed to the link and not yet written

  bool over() const { return agentClosed || linkLost || finished; }

  void onAccept(protocol::WSAccept a) {
    if (accept) return;
    accept = std::move(a);
    wake.notify();
  }
  void onData(base::ByteView payload) {
    if (agentClosed || finished || payload.empty()) return;
    toVisitor.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
    wake.notify();
  }
  void onClose() {
    agentClosed = true;
    wake.notify();
    roomWake.notify();
  }
  void onWindow(std::int64_t increment) {
    if (increment <= 0) return;
    window = base::addSat(window, increment);
    roomWake.notify();
  }
  void onLinkLost() {
    linkLost = true;
    wake.notify();
    roomWake.notify();
  }
  void finish() {
    finished = true;
    wake.notify();
    roomWake.notify();
  }

  // Tells the agent the tunnel ended on this side; once, and never in answer to its own close.
  void sendClose() {
    if (closeSent_ || agentClosed || linkLost) return;
    closeSent_ = true;
    protocol::WSClose c{std::string(protocol::TypeWSClose), id, {}};
    if (auto text = protocol::Marshal(c, protocol::TypeWSClose)) sendText(std::move(*text));
  }

  // `n` bytes of the agent's data reached the visitor: the agent paid n plus
  // the frame overhead for them and gets that back in steps.
  void absorbed(std::size_t n) {
    if (!credit || over()) return;
    ungranted_ += static_cast<std::int64_t>(n) + kFrameOverhead;
    if (ungranted_ < kGrantStep) return;
    protocol::WindowUpdate wu;
    wu.Type = std::string(protocol::TypeWindowUpdate);
    wu.ReqID = id;
    wu.Increment = std::exchange(ungranted_, 0);
    if (auto text = protocol::Marshal(wu, protocol::TypeWindowUpdate)) sendText(std::move(*text));
  }

  // Sends one frame of the visitor's bytes; the caller has waited for room.
  void sendData(std::string_view bytes) {
    auto link = link_.lock();
    if (!link || link->closed) return;
    if (credit) window -= static_cast<std::int64_t>(bytes.size()) + kFrameOverhead;
    auto frame = protocol::EncodeBodyFrame(protocol::FrameWSData, id, 0, false, base::asBytes(bytes));
    const std::size_t n = bytes.size();
    backlog += n;
    Outgoing item{.kind = Outgoing::Kind::Binary, .data = std::string(frame.begin(), frame.end())};
    item.onDone = [weak = weak_from_this(), n](bool) {
      if (auto self = weak.lock()) {
        self->backlog -= std::min(self->backlog, n);
        self->roomWake.notify();
      }
    };
    link->submit(std::move(item));
  }
  bool roomFor(std::size_t n) const {
    if (backlog >= kLinkBacklogMax) return false;
    return !credit || window >= static_cast<std::int64_t>(n) + kFrameOverhead;
  }

  void sendText(std::string text) {
    if (auto link = link_.lock()) link->sendText(std::move(text));
  }

 private:
  std::weak_ptr<LinkRoutes> link_;
  bool closeSent_ = false;
  std::int64_t ungranted_ = 0;
};

bool isWebSocketUpgrade(const VisitorRequest& vr) {
  if (vr.method != "GET") return false;
  for (const auto& [name, value] : vr.headers)
    if (canonicalKey(name) == "Upgrade" && hasToken(value, "websocket")) return true;
  return false;
}

bool WSRoutes::deliver(const Message& m) {
  if (open.empty() && retired.empty()) return false;
  auto find = [&](std::uint64_t id) -> std::shared_ptr<WSTunnel> {
    auto it = open.find(id);
    return it == open.end() ? nullptr : it->second.lock();
  };
  if (m.binary) {
    auto frame = protocol::DecodeBodyFrame(base::asBytes(m.data));
    if (!frame || frame->kind != protocol::FrameWSData) return false;
    if (auto t = find(frame->id)) {
      t->onData(frame->payload);
      return true;
    }
    return open.contains(frame->id) || retired.contains(frame->id);
  }
  if (m.type != protocol::TypeWSAccept && m.type != protocol::TypeWSClose && m.type != protocol::TypeWindowUpdate)
    return false;
  protocol::WSClose idOnly;
  if (!base::json::decode(m.data, idOnly)) return false;
  auto t = find(idOnly.ReqID);
  if (!t) return open.contains(idOnly.ReqID) || retired.contains(idOnly.ReqID);
  if (m.type == protocol::TypeWSAccept) {
    protocol::WSAccept a;
    if (base::json::decode(m.data, a)) t->onAccept(std::move(a));
  } else if (m.type == protocol::TypeWSClose) {
    t->onClose();
  } else {
    protocol::WindowUpdate wu;
    if (base::json::decode(m.data, wu)) t->onWindow(wu.Increment);
  }
  return true;
}

void WSRoutes::linkClosed() {
  for (auto& [id, weak] : open)
    if (auto t = weak.lock()) t->onLinkLost();
}

void WSRoutes::forget(std::uint64_t id) {
  if (open.erase(id) == 0) return;
  if (retired.insert(id).second) retiredOrder.push_back(id);
  while (retiredOrder.size() > kRetiredKept) {
    retired.erase(retiredOrder.front());
    retiredOrder.pop_front();
  }
}

namespace {

// The visitor's bytes toward the agent, `preread` first, each frame after
// credit and link room allow it.
asio::awaitable<void> pumpVisitor(std::shared_ptr<WSTunnel> t, std::shared_ptr<tcp::socket> sock,
                                  std::string preread) {
  std::string chunk = std::move(preread);
  std::vector<char> buf(kWSRead);
  for (;;) {
    if (chunk.empty()) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      chunk.assign(buf.data(), n);
    }
    for (std::size_t off = 0; off < chunk.size();) {
      const std::size_t n = std::min(kWSRead, chunk.size() - off);
      while (!t->over() && !t->roomFor(n)) co_await t->roomWake.wait();
      if (t->over()) co_return;
      t->sendData(std::string_view(chunk).substr(off, n));
      off += n;
    }
    chunk.clear();
  }
  if (t->over()) co_return;
  t->visitorGone = true;
  t->sendClose();
  t->wake.notify();
}

asio::awaitable<bool> writeAll(tcp::socket& sock, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), kTuple);
  (void)n;
  co_return !ec;
}

void closeSocket(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

std::string refusal(int status, std::string_view reason, const protocol::Header& headers, std::string_view body) {
  std::string out = statusLine(status, reason);
  out += fieldLines(headers, true);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

asio::awaitable<void> serveWS(Server::Impl& impl, tcp::socket socket, std::string tunnelID, VisitorRequest vr,
                              std::string preread) {
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  auto link = impl.publicSide.currentLink();
  if (!link) {
    impl.opts.log.warn("ziyaretci websocket istegi ajan olmadan geldi", "tunel", tunnelID);
    co_await writeAll(*sock, refusal(502, "Bad Gateway", {}, std::string(kNoAgent) + "\n"));
    closeSocket(*sock);
    co_return;
  }
  if (!link->ws) link->ws = std::make_shared<WSRoutes>();
  const std::uint64_t id = link->nextID++;
  auto t = std::make_shared<WSTunnel>(sock->get_executor(), link, id, link->flowControl);
  link->ws->open[id] = t;
  const auto closer = impl.addCloser(sock->get_executor(), [weak = std::weak_ptr<WSTunnel>(t), sock] {
    if (auto live = weak.lock()) live->finish();
    closeSocket(*sock);
  });

  protocol::WSOpen o;
  o.Type = std::string(protocol::TypeWSOpen);
  o.ReqID = id;
  o.TunnelID = tunnelID;
  const auto q = vr.target.find('?');
  o.Path = vr.target.substr(0, q);
  if (q != std::string::npos) o.Query = vr.target.substr(q + 1);
  for (const auto& [name, value] : vr.headers) o.Headers[canonicalKey(name)].push_back(value);
  if (link->flowControl) o.Caps = {"credit"};
  if (auto text = protocol::Marshal(o, protocol::TypeWSOpen)) link->sendText(std::move(*text));

  while (!t->accept && !t->over()) co_await t->wake.wait();
  if (!t->accept) {
    co_await writeAll(*sock, refusal(502, "Bad Gateway", {}, std::string(kLinkLost) + "\n"));
  } else if (t->accept->Status != 101) {
    const auto& a = *t->accept;
    const protocol::Header none;
    if (a.Status <= 0 || a.Status > 999) {
      co_await writeAll(*sock, refusal(502, "Bad Gateway", none, a.Message + "\n"));
    } else {
      co_await writeAll(*sock, refusal(static_cast<int>(a.Status), "Upgrade Refused", a.Headers.value_or(none), ""));
    }
  } else {
    std::string head = statusLine(101, "Switching Protocols");
    head += fieldLines(t->accept->Headers.value_or(protocol::Header{}), false);
    head += "\r\n";
    if (co_await writeAll(*sock, head)) {
      asio::co_spawn(sock->get_executor(), pumpVisitor(t, sock, std::move(preread)), asio::detached);
      for (;;) {
        while (!t->toVisitor.empty() && !t->finished) {
          std::string bytes = std::move(t->toVisitor.front());
          t->toVisitor.pop_front();
          if (!co_await writeAll(*sock, bytes)) {
            t->visitorGone = true;
            break;
          }
          t->absorbed(bytes.size());
        }
        if (t->over() || t->visitorGone) break;
        co_await t->wake.wait();
      }
      if (t->visitorGone) t->sendClose();
    } else {
      // The visitor left before its answer: the agent's tunnel ends too.
      t->sendClose();
    }
  }
  t->finish();
  closeSocket(*sock);
  if (link->ws) link->ws->forget(id);
  impl.removeCloser(closer);
}

}  // namespace service::pub
