#include <algorithm>
#include <cctype>
#include <limits>

#include "base/json.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/window_update.hpp"
#include "public_side.hpp"
#include "public_stream.hpp"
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
    item.onDone = [weak = weak_from_this(), n](bool) {
      if (auto self = weak.lock()) {
        self->linkBacklog_ -= std::min(self->linkBacklog_, n);
        self->pump();
      }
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
  wu.Increment = ungranted_;
  ungranted_ = 0;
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
  if (auto link = link_.lock()) link->forget(id);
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

void LinkRoutes::forget(std::uint64_t id) {
  if (requests.erase(id) == 0) return;
  if (retired.insert(id).second) retiredOrder.push_back(id);
  while (retiredOrder.size() > kRetiredKept) {
    retired.erase(retiredOrder.front());
    retiredOrder.pop_front();
  }
}

bool LinkRoutes::deliver(const Message& m) {
  if (streams && streams->deliver(m)) return true;
  if (ws && ws->deliver(m)) return true;
  if (requests.empty() && retired.empty()) return false;
  if (m.binary) {
    auto frame = protocol::DecodeBodyFrame(base::asBytes(m.data));
    if (!frame || frame->kind != protocol::FrameResponseBody) return false;
    if (retired.contains(frame->id)) return true;
    auto it = requests.find(frame->id);
    if (it == requests.end()) return false;
    if (auto req = it->second.lock()) {
      Event e;
      e.kind = Event::Kind::Data;
      e.data.assign(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size());
      e.fin = frame->fin;
      req->deliver(std::move(e));
    }
    return true;
  }
  if (m.type != protocol::TypeHTTPResponse && m.type != protocol::TypeHTTPError &&
      m.type != protocol::TypeHTTPTrailers && m.type != protocol::TypeWindowUpdate)
    return false;
  protocol::WindowUpdate idOnly;
  if (!base::json::decode(m.data, idOnly)) return false;
  if (retired.contains(idOnly.ReqID)) return true;
  auto it = requests.find(idOnly.ReqID);
  if (it == requests.end()) return false;
  auto req = it->second.lock();
  if (!req) return true;
  Event e;
  if (m.type == protocol::TypeWindowUpdate) {
    req->grantBody(idOnly.Increment);
    return true;
  }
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
  req->deliver(std::move(e));
  return true;
}

void LinkRoutes::linkClosed() {
  closed = true;
  if (streams) streams->linkClosed();
  if (ws) ws->linkClosed();
  auto open = std::move(requests);
  requests.clear();
  for (auto& [id, weak] : open) {
    if (auto req = weak.lock()) {
      Event e;
      e.kind = Event::Kind::Error;
      e.message = std::string(kLinkLost);
      req->deliver(std::move(e));
    }
  }
}

std::shared_ptr<LinkRoutes> PublicSide::currentLink() {
  std::erase_if(links, [](const std::weak_ptr<LinkRoutes>& w) {
    auto l = w.lock();
    return !l || l->closed;
  });
  if (links.empty()) return nullptr;
  return links.back().lock();
}

std::shared_ptr<Request> PublicSide::start(const std::string& tunnelID, const VisitorRequest& vr) {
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
    r.Headers[canonicalKey(name)].push_back(value);
    if (canonicalKey(name) == "Te") {
      // "TE: trailers" may come among other codings.
      std::string lower = value;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.find("trailers") != std::string::npos) r.TETrailers = true;
    }
  }
  r.HasBody = vr.hasBody;
  if (vr.hasBody && vr.contentLength > 0) r.ContentLength = vr.contentLength;
  r.RemoteAddr = vr.remoteAddr;
  r.HTTPMajor = vr.httpMajor;
  const bool bodyCredit = vr.hasBody && link->flowControl;
  if (bodyCredit) r.Caps = {"body_credit"};
  auto text = protocol::Marshal(r, protocol::TypeHTTPRequest);
  if (!text) return nullptr;
  auto req = std::make_shared<Request>(link, r.ReqID, bodyCredit, link->flowControl);
  link->requests.emplace(r.ReqID, req);
  link->sendText(std::move(*text));
  return req;
}

}  // namespace service::pub
