#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "base/json.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/window_update.hpp"
#include "public_side.hpp"
#include "public_stream.hpp"
#include "public_terminal.hpp"
#include "public_ws.hpp"

namespace service::pub {
namespace {

constexpr std::size_t kRetiredKept = 4096;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

template <class Record>
std::optional<std::string> marshal(const Record& r, std::string_view type) {
  auto text = protocol::Marshal(r, type);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

int statusForError(std::string_view code) { return code == "upstream_timeout" ? 504 : 502; }

std::string canonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Request::queueBody(std::string bytes, bool fin) {
  if (retired_ || finQueued_) return;
  if (!bytes.empty()) {
    pendingBytes_ += bytes.size();
    pending_.push_back(std::move(bytes));
  }
  finQueued_ = fin;
  pump();
}

void Request::pump() {
  auto link = link_.lock();
  if (!link || link->closed || retired_) return;
  while (!finSent_ && linkBacklog_ < kLinkBacklogMax) {
    std::string_view chunk;
    if (!pending_.empty()) chunk = std::string_view(pending_.front()).substr(0, kFrameMax);
    const bool last = finQueued_ && (pending_.empty() || (pending_.size() == 1 && chunk.size() == pending_.front().size()));
    if (chunk.empty() && !last) break;
    const std::int64_t cost = static_cast<std::int64_t>(chunk.size()) + kFrameOverhead;
    if (bodyCredit_ && bodyWindow_ < cost) break;
    if (bodyCredit_) bodyWindow_ -= cost;
    auto frame = protocol::EncodeBodyFrame(protocol::FrameRequestBody, id, seq_++, last, base::asBytes(chunk));
    const std::size_t n = chunk.size();
    linkBacklog_ += n;
    Outgoing item{.kind = Outgoing::Kind::Binary, .data = std::string(frame.begin(), frame.end())};
    // Told on the link's thread; the count belongs to this one.
    item.onDone = [weak = weak_from_this(), home = home_, n](bool) {
      home->post([weak, n] {
        if (auto self = weak.lock()) {
          self->linkBacklog_ -= std::min(self->linkBacklog_, n);
          self->pump();
        }
      });
    };
    link->submit(std::move(item));
    if (!pending_.empty()) {
      if (n == pending_.front().size()) {
        pending_.pop_front();
      } else {
        pending_.front().erase(0, n);
      }
      pendingBytes_ -= n;
    }
    if (last) finSent_ = true;
  }
  if (onBodyRoom && pendingBytes_ < kBodyBacklogMax) onBodyRoom();
}

void Request::grantBody(std::int64_t increment) {
  if (increment <= 0) return;
  bodyWindow_ = saturatingAdd(bodyWindow_, increment);
  pump();
}

void Request::absorbed(std::size_t n) {
  if (!flowControl_ || answered_ || retired_) return;
  ungranted_ += static_cast<std::int64_t>(n);
  if (ungranted_ < kGrantStep) return;
  auto link = link_.lock();
  if (!link || link->closed) return;
  protocol::WindowUpdate wu;
  wu.Type = std::string(protocol::TypeWindowUpdate);
  wu.ReqID = id;
  // Whole steps only: how the visitor's writes happen to be batched must not
  // change what the agent is granted once it was read.
  wu.Increment = ungranted_ - ungranted_ % kGrantStep;
  ungranted_ -= wu.Increment;
  if (auto text = marshal(wu, protocol::TypeWindowUpdate)) link->sendText(std::move(*text));
}

void Request::cancel(std::string_view reason) {
  if (answered_ || retired_) return;
  answered_ = true;
  auto link = link_.lock();
  if (!link || link->closed) return;
  protocol::Cancel c;
  c.Type = std::string(protocol::TypeCancel);
  c.ReqID = id;
  c.Reason = std::string(reason);
  if (auto text = marshal(c, protocol::TypeCancel)) link->sendText(std::move(*text));
}

void Request::retire() {
  if (retired_) return;
  retired_ = true;
  pending_.clear();
  pendingBytes_ = 0;
  onEvent = nullptr;
  onBodyRoom = nullptr;
  // The link learns it when this object is gone (see LinkRoutes::sweep):
  // telling it costs a hop between threads for every request.
}

void Request::deliver(Event e) {
  if (retired_) return;
  if (e.kind == Event::Kind::Error || (e.kind == Event::Kind::Data && e.fin) ||
      (e.kind == Event::Kind::Head && !e.head.HasBody))
    answered_ = true;
  events.push_back(std::move(e));
  if (onEvent) onEvent();
}

void LinkRoutes::sendText(std::string text) {
  if (closed) return;
  submit(Outgoing{.kind = Outgoing::Kind::Text, .data = std::move(text)});
}

void LinkRoutes::remember(std::uint64_t id) {
  if (retired.insert(id).second) retiredOrder.push_back(id);
  while (retiredOrder.size() > kRetiredKept) {
    retired.erase(retiredOrder.front());
    retiredOrder.pop_front();
  }
}

namespace {

struct RequestIDOnly {
  std::uint64_t ReqID = 0;
};
QN_JSON(RequestIDOnly, (ReqID, "req_id"))

std::optional<std::uint64_t> peekRequestID(std::string_view text) {
  RequestIDOnly r;
  if (!base::json::decode(text, r)) return std::nullopt;
  return r.ReqID;
}

// The request a message of the agent is about; none when it is not about one.
std::optional<std::uint64_t> requestOf(const Message& m) {
  if (m.binary) {
    auto frame = protocol::DecodeBodyFrame(base::asBytes(m.data));
    if (!frame || frame->kind != protocol::FrameResponseBody) return std::nullopt;
    return frame->id;
  }
  if (m.type != protocol::TypeHTTPResponse && m.type != protocol::TypeHTTPError &&
      m.type != protocol::TypeHTTPTrailers && m.type != protocol::TypeWindowUpdate)
    return std::nullopt;
  return peekRequestID(m.data);
}

}  // namespace

bool LinkRoutes::deliver(Message& m) {
  if (streams && streams->deliver(m)) return true;
  if (ws && ws->deliver(m)) return true;
  if (terminals && terminals->deliver(m)) return true;
  if (requests.empty() && retired.empty()) return false;
  const auto id = requestOf(m);
  if (!id) return false;
  auto it = requests.find(*id);
  if (it == requests.end()) return retired.contains(*id);
  if (it->second.request.expired()) {
    requests.erase(it);
    remember(*id);
    return true;
  }
  toRequests_->post(it->second.home, [weak = it->second.request, m = std::move(m)]() mutable {
    if (auto req = weak.lock()) req->receive(std::move(m));
  });
  return true;
}

void Request::receive(Message m) {
  if (retired_) return;
  if (m.binary) {
    auto frame = protocol::DecodeBodyFrame(base::asBytes(m.data));
    if (!frame) return;
    Event e;
    e.kind = Event::Kind::Data;
    e.fin = frame->fin;
    // The payload is the message's tail: moved down in place rather than copied out.
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(frame->payload.data()) - m.data.data());
    m.data.erase(0, offset);
    e.data = std::move(m.data);
    deliver(std::move(e));
    return;
  }
  if (m.type == protocol::TypeWindowUpdate) {
    protocol::WindowUpdate wu;
    if (base::json::decode(m.data, wu)) grantBody(wu.Increment);
    return;
  }
  Event e;
  if (m.type == protocol::TypeHTTPResponse) {
    e.kind = Event::Kind::Head;
    if (!base::json::decode(m.data, e.head)) {
      e.kind = Event::Kind::Error;
      e.message = "ajanin http_response mesaji okunamadi";
    }
  } else if (m.type == protocol::TypeHTTPTrailers) {
    protocol::HTTPTrailers t;
    (void)base::json::decode(m.data, t);
    e.kind = Event::Kind::Trailers;
    e.trailers = std::move(t.Trailers);
  } else {
    protocol::HTTPError err;
    (void)base::json::decode(m.data, err);
    e.kind = Event::Kind::Error;
    e.code = err.Code;
    e.message = err.Message;
  }
  deliver(std::move(e));
}

void LinkRoutes::tellLinkLost(const Route& route) {
  toRequests_->post(route.home, [weak = route.request] {
    if (auto req = weak.lock()) {
      Event e;
      e.kind = Event::Kind::Error;
      e.message = std::string(kLinkLost);
      req->deliver(std::move(e));
    }
  });
}

void LinkRoutes::linkClosed() {
  closed = true;
  if (streams) streams->linkClosed();
  if (ws) ws->linkClosed();
  if (terminals) terminals->linkClosed();
  auto open = std::move(requests);
  requests.clear();
  for (auto& [id, route] : open) tellLinkLost(route);
}

void LinkRoutes::open(std::uint64_t id, Route route, std::string text) {
  if (closed) {
    tellLinkLost(route);
    return;
  }
  requests.emplace(id, std::move(route));
  if (requests.size() >= sweepAt_) sweep();
  submit(Outgoing{.kind = Outgoing::Kind::Text, .data = std::move(text)});
}

void LinkRoutes::sweep() {
  for (auto it = requests.begin(); it != requests.end();) {
    if (it->second.request.expired()) {
      remember(it->first);
      it = requests.erase(it);
    } else {
      ++it;
    }
  }
  // Twice what is left: the sweeps cost a constant share of the requests.
  sweepAt_ = std::max<std::size_t>(kSweepMin, 2 * requests.size());
}

void PublicSide::addLink(const std::shared_ptr<LinkRoutes>& link) {
  std::lock_guard lock(mu_);
  links_.push_back(link);
}

std::shared_ptr<LinkRoutes> PublicSide::currentLink() {
  std::lock_guard lock(mu_);
  std::erase_if(links_, [](const std::weak_ptr<LinkRoutes>& w) {
    auto l = w.lock();
    return !l || l->closed;
  });
  if (links_.empty()) return nullptr;
  return links_.back().lock();
}

std::shared_ptr<Request> PublicSide::start(const std::shared_ptr<Poster>& home, const std::string& tunnelID,
                                           const VisitorRequest& vr) {
  auto link = currentLink();
  if (!link) return nullptr;
  protocol::HTTPRequest r;
  r.Type = std::string(protocol::TypeHTTPRequest);
  r.ReqID = link->nextID++;
  r.TunnelID = tunnelID;
  r.Method = vr.method;
  const auto q = vr.target.find('?');
  r.Path = vr.target.substr(0, q);
  if (q != std::string::npos) r.Query = vr.target.substr(q + 1);
  for (const auto& [name, value] : vr.headers) {
    auto key = canonicalKey(name);
    if (key == "Te") {
      // "TE: trailers" may come among other codings.
      std::string lower = value;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.find("trailers") != std::string::npos) r.TETrailers = true;
    }
    r.Headers[std::move(key)].push_back(value);
  }
  r.HasBody = vr.hasBody;
  if (vr.hasBody && vr.contentLength > 0) r.ContentLength = vr.contentLength;
  r.RemoteAddr = vr.remoteAddr;
  r.HTTPMajor = vr.httpMajor;
  const bool bodyCredit = vr.hasBody && link->flowControl;
  if (bodyCredit) r.Caps = {"body_credit"};
  auto text = protocol::Marshal(r, protocol::TypeHTTPRequest);
  if (!text) return nullptr;
  auto req = std::make_shared<Request>(link, home, r.ReqID, bodyCredit, link->flowControl);
  // Routed before the agent can have seen the request, so no answer comes unrouted.
  link->linkThread->post([link, id = r.ReqID, route = Route{req, home}, text = std::move(*text)]() mutable {
    link->open(id, std::move(route), std::move(text));
  });
  return req;
}

}  // namespace service::pub
