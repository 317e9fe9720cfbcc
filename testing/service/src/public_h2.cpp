// Visitors that speak HTTP/2 from the first byte (h2c with prior knowledge),
// served with nghttp2's server session on the connection's visitor thread.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>

#include "server_impl.hpp"

namespace service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteChunk = 64 * 1024;

struct H2Conn;

struct H2Stream {
  std::int32_t id = 0;
  std::string method, path, authority;
  std::vector<std::pair<std::string, std::string>> headers;
  bool started = false;
  std::shared_ptr<pub::Request> req;
  // The answer toward the visitor.
  bool responded = false;
  bool bodyless = false;
  std::string out;
  std::size_t outOff = 0;
  bool outFin = false;
  bool deferred = false;
  bool complete = false;
  protocol::Header trailers;
  // A head that may turn out to be the whole answer, kept back until the next
  // message of the agent tells (see takeEvents).
  std::optional<std::pair<int, protocol::Header>> heldHead;
};

struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2Conn(Server::Impl& impl, std::shared_ptr<Poster> home, tcp::socket s, std::string tunnelID)
      : impl(impl), home(std::move(home)), sock(std::move(s)), tunnelID(std::move(tunnelID)), wake(sock.get_executor()) {}
  ~H2Conn() {
    if (session != nullptr) nghttp2_session_del(session);
  }
  Server::Impl& impl;
  const std::shared_ptr<Poster> home;  // this connection's thread
  tcp::socket sock;
  std::string tunnelID;
  std::string remote;
  pub::Notifier wake;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  std::set<std::int32_t> dirty;  // streams with events to hand to nghttp2
  bool stopping = false;

  void close() {
    stopping = true;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    wake.notify();
  }
};

bool connectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te" || lower == "trailer";
}

bool validField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 32 || c >= 127 || c == ':') return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Name/value pairs kept alive while nghttp2 copies them.
struct FieldList {
  std::vector<std::pair<std::string, std::string>> owned;
  std::vector<nghttp2_nv> nva;
  void add(std::string name, std::string value) { owned.emplace_back(std::move(name), std::move(value)); }
  void addHeader(const protocol::Header& h) {
    for (const auto& [name, values] : h) {
      const auto lower = lowerCase(name);
      if (connectionSpecific(lower)) continue;
      for (const auto& v : values)
        if (validField(lower, v)) add(lower, v);
    }
  }
  nghttp2_nv* build() {
    nva.clear();
    for (auto& [n, v] : owned)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    return nva.data();
  }
};

H2Stream* streamOf(nghttp2_session* session, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

ssize_t readAnswer(nghttp2_session* session, std::int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source*, void*) {
  H2Stream* s = streamOf(session, id);
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t avail = s->out.size() - s->outOff;
  const std::size_t n = std::min(length, avail);
  std::memcpy(buf, s->out.data() + s->outOff, n);
  s->outOff += n;
  if (s->outOff == s->out.size()) {
    s->out.clear();
    s->outOff = 0;
  }
  if (n > 0 && s->req) s->req->absorbed(n);
  if (s->out.empty() && s->outFin) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s->trailers.empty()) {
      FieldList f;
      f.addHeader(s->trailers);
      if (!f.owned.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_nv* nva = f.build();
        nghttp2_submit_trailer(session, id, nva, f.nva.size());
      }
    }
    s->complete = true;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void submitAnswer(H2Conn& c, H2Stream& s, int status, const protocol::Header& headers, bool body) {
  FieldList f;
  f.add(":status", std::to_string(status));
  f.addHeader(headers);
  nghttp2_data_provider prd{};
  prd.read_callback = readAnswer;
  s.responded = true;
  nghttp2_nv* nva = f.build();
  nghttp2_submit_response(c.session, s.id, nva, f.nva.size(), body ? &prd : nullptr);
  if (!body) s.complete = true;
}

// A gRPC status among the response headers marks gRPC's Trailers-Only
// answer, whose one HEADERS frame must also end the stream: a client that
// sees the stream end after a DATA frame looks for the status in trailers
// and finds none.
bool carriesGrpcStatus(const protocol::Header& headers) {
  for (const auto& [name, values] : headers)
    if (!values.empty() && lowerCase(name) == "grpc-status") return true;
  return false;
}

// Sends a head that was kept back, with or without a body to follow.
void releaseHead(H2Conn& c, H2Stream& s, bool body) {
  if (!s.heldHead) return;
  auto [status, headers] = std::move(*s.heldHead);
  s.heldHead.reset();
  submitAnswer(c, s, status, headers, body);
}

// Hands what the agent sent to nghttp2.
void takeEvents(H2Conn& c, H2Stream& s) {
  if (!s.req) return;
  while (!s.req->events.empty()) {
    pub::Event e = std::move(s.req->events.front());
    s.req->events.pop_front();
    switch (e.kind) {
      case pub::Event::Kind::Head: {
        const int status = static_cast<int>(e.head.Status);
        const int shown = status < 100 || status > 999 ? 502 : status;
        s.bodyless = s.method == "HEAD" || status == 204 || status == 304 || !e.head.HasBody;
        // Over HTTP/2 with trailers the agent announces a body even when the
        // origin's answer ended with its head; an empty final frame follows
        // at once and tells.
        if (!s.bodyless && carriesGrpcStatus(e.head.Headers)) {
          s.heldHead.emplace(shown, std::move(e.head.Headers));
          break;
        }
        submitAnswer(c, s, shown, e.head.Headers, !s.bodyless);
        break;
      }
      case pub::Event::Kind::Data:
        if (s.heldHead) {
          const bool headIsAll = e.fin && e.data.empty() && s.trailers.empty();
          releaseHead(c, s, !headIsAll);
          if (headIsAll) break;
        }
        if (s.bodyless) {
          if (!e.data.empty()) s.req->absorbed(e.data.size());
        } else {
          s.out += e.data;
        }
        if (e.fin) s.outFin = true;
        break;
      case pub::Event::Kind::Trailers:
        releaseHead(c, s, true);
        s.trailers = std::move(e.trailers);
        break;
      case pub::Event::Kind::Error:
        releaseHead(c, s, true);
        if (s.responded) {
          nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
          s.complete = true;
        } else {
          protocol::Header h{{"content-type", {"text/plain; charset=utf-8"}},
                             {"content-length", {std::to_string(e.message.size())}}};
          s.out = e.message;
          s.outFin = true;
          submitAnswer(c, s, e.code.empty() ? 502 : pub::statusForError(e.code), h, true);
        }
        break;
    }
  }
  if (s.deferred && (!s.out.empty() || s.outFin)) {
    s.deferred = false;
    nghttp2_session_resume_data(c.session, s.id);
  }
}

void startRequest(H2Conn& c, H2Stream& s, bool endStream) {
  s.started = true;
  pub::VisitorRequest vr;
  vr.method = s.method;
  vr.target = s.path;
  if (!s.authority.empty()) vr.headers.emplace_back("Host", s.authority);
  for (auto& h : s.headers) {
    if (h.first == "content-length") {
      try {
        vr.contentLength = std::stoll(h.second);
      } catch (const std::exception&) {
      }
    }
    vr.headers.push_back(h);
  }
  vr.hasBody = !endStream;
  vr.remoteAddr = c.remote;
  vr.httpMajor = 2;
  s.req = c.impl.publicSide.start(c.home, c.tunnelID, vr);
  if (!s.req) {
    protocol::Header h{{"content-type", {"text/plain; charset=utf-8"}}};
    s.out = std::string(pub::kNoAgent);
    s.outFin = true;
    submitAnswer(c, s, 502, h, true);
    return;
  }
  s.req->onEvent = [weak = c.weak_from_this(), id = s.id] {
    if (auto live = weak.lock()) {
      live->dirty.insert(id);
      live->wake.notify();
    }
  };
}

int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>();
  s->id = frame->hd.stream_id;
  c.streams[s->id] = s;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  return 0;
}

int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* s = streamOf(session, frame->hd.stream_id);
  if (s == nullptr || s->started) return 0;  // request trailers are not passed on
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method")
    s->method = std::move(v);
  else if (n == ":path")
    s->path = std::move(v);
  else if (n == ":authority")
    s->authority = std::move(v);
  else if (!n.starts_with(":"))
    s->headers.emplace_back(pub::canonicalKey(n), std::move(v));
  return 0;
}

int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  H2Stream* s = streamOf(session, frame->hd.stream_id);
  if (s == nullptr) return 0;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->started) {
    startRequest(c, *s, end);
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end && s->req) s->req->queueBody({}, true);
  return 0;
}

int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  H2Stream* s = streamOf(session, id);
  if (s != nullptr && s->req) s->req->queueBody(std::string(reinterpret_cast<const char*>(data), len), false);
  return 0;
}

int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  if (auto& req = it->second->req) {
    if (!it->second->complete) req->cancel(pub::kVisitorGone);
    req->retire();
  }
  c.dirty.erase(id);
  c.streams.erase(it);
  return 0;
}

asio::awaitable<void> readLoop(std::shared_ptr<H2Conn> c) {
  std::vector<uint8_t> buf(64 * 1024);
  while (!c->stopping) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    if (nghttp2_session_mem_recv(c->session, buf.data(), n) < 0) break;
    c->wake.notify();
  }
  c->stopping = true;
  c->wake.notify();
}

}  // namespace

asio::awaitable<void> serveH2(Server::Impl& impl, std::shared_ptr<Poster> home, tcp::socket socket, std::string tunnelID,
                              std::string preread) {
  auto c = std::make_shared<H2Conn>(impl, std::move(home), std::move(socket), std::move(tunnelID));
  boost::system::error_code ignored;
  const auto ep = c->sock.remote_endpoint(ignored);
  c->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  const auto closer = impl.addCloser(c->sock.get_executor(), [weak = c->weak_from_this()] {
    if (auto live = weak.lock()) live->close();
  });

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  const int rv = nghttp2_session_server_new(&c->session, cbs, c.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    c->close();
    impl.removeCloser(closer);
    co_return;
  }
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 1);
  if (nghttp2_session_mem_recv(c->session, reinterpret_cast<const uint8_t*>(preread.data()), preread.size()) < 0)
    c->stopping = true;

  asio::co_spawn(c->sock.get_executor(), readLoop(c), asio::detached);
  std::string pending;
  while (!c->stopping) {
    auto dirty = std::move(c->dirty);
    c->dirty.clear();
    for (auto id : dirty)
      if (auto it = c->streams.find(id); it != c->streams.end()) takeEvents(*c, *it->second);
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) {
        c->stopping = true;
        break;
      }
      if (n == 0) break;
      pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (pending.size() >= kWriteChunk) break;
    }
    if (!pending.empty()) {
      auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(pending), kTuple);
      (void)n;
      pending.clear();
      if (ec) break;
      continue;
    }
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) break;
    if (c->stopping) break;
    co_await c->wake.wait();
  }
  for (auto& [id, s] : c->streams) {
    if (!s->req) continue;
    if (!s->complete) s->req->cancel(pub::kVisitorGone);
    s->req->retire();
  }
  c->streams.clear();
  c->close();
  impl.removeCloser(closer);
}

}  // namespace service
