#include "origin/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "origin/h2_event.hpp"
#include "origin/request_rules.hpp"

namespace agent::origin {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Response bytes a stream may have in flight before its reader takes them:
// a slow reader holds the origin back at this much per request.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// Request-body bytes read from the source at a time.
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// Header and trailer bytes accepted per response.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

using Event = WakeEvent;

struct Stream {
  explicit Stream(const asio::any_io_executor& ex) : event(ex), pumpEvent(ex) {}

  std::int32_t id = -1;
  Event event;      // head, body bytes, end or failure
  Event pumpEvent;  // the request body's buffer was drained

  int status = 0;
  bool headDone = false;
  HeaderMap headers;
  HeaderMap trailers;
  std::size_t headerBytes = 0;

  std::vector<std::uint8_t> data;  // response bytes not yet read
  std::size_t dataOff = 0;
  bool eof = false;        // the origin ended the stream
  bool closed = false;     // the stream is gone from the session
  bool abandoned = false;  // the reader let go; later bytes are released at once
  std::optional<base::Error> error;

  std::vector<std::uint8_t> out;  // request bytes read from the source, not yet framed
  std::size_t outOff = 0;
  bool sourceEof = false;
  bool sourceFailed = false;

  std::size_t unread() const { return data.size() - dataOff; }
};

bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

// Fields that have no meaning on HTTP/2 or that this client sets itself.
bool dropsOnHTTP2(std::string_view name, std::string_view value) {
  if (name.empty() || name.front() == ':') return true;
  static constexpr std::string_view kDropped[] = {"connection",        "keep-alive", "proxy-connection",
                                                  "transfer-encoding", "upgrade",    "host",
                                                  "content-length"};
  if (std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped)) return true;
  return name == "te" && base::toLowerASCII(value) != "trailers";
}

std::int64_t declaredLength(const HeaderMap& headers) {
  auto it = headers.find("Content-Length");
  if (it == headers.end() || it->second.empty()) return -1;
  const std::string& text = it->second.front();
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

nghttp2_nv makeNV(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class Conn final : public H2Connection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, std::unique_ptr<H2Transport> transport, H2Timings timings)
      : ex_(std::move(ex)),
        transport_(std::move(transport)),
        timings_(timings),
        writeEvent_(ex_),
        idleEvent_(ex_),
        healthTimer_(ex_),
        idleTimer_(ex_),
        lastFrame_(Clock::now()),
        idleSince_(Clock::now()) {}

  ~Conn() override {
    deleting_ = true;
    if (session_ != nullptr) nghttp2_session_del(session_);
    transport_->close();
  }

  base::Result<void> init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return base::fail("http2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Conn::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Conn::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Conn::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Conn::onStreamClose);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return base::fail("http2: out of memory");
    }
    // Windows open only as readers take bytes, so a slow reader slows the origin.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return base::fail(base::sprintf("http2: %s", nghttp2_strerror(rv)));
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    if (int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); r != 0) {
      return base::fail(base::sprintf("http2: %s", nghttp2_strerror(r)));
    }
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return {};
  }

  void run() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, readLoop(self), asio::detached);
    asio::co_spawn(ex_, writeLoop(self), asio::detached);
    asio::co_spawn(ex_, healthLoop(self), asio::detached);
    if (timings_.IdleTimeout.count() > 0) asio::co_spawn(ex_, idleLoop(self), asio::detached);
  }

  bool usable() const override { return !closed_ && !goingAway_; }

  void close() override { fail(base::Error("http2: connection closed")); }

  asio::awaitable<base::Result<Response>> request(base::Context ctx, Request req, std::string authority) override {
    if (!usable()) co_return base::fail("http2: connection to the origin is closing");
    if (ctx.done()) co_return base::fail(*ctx.err());

    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(req.headers.size() + 5);
    fields.emplace_back(":method", req.method);
    fields.emplace_back(":scheme", req.url.scheme);
    fields.emplace_back(":authority", std::move(authority));
    fields.emplace_back(":path", req.url.target.empty() ? "/" : req.url.target);
    for (auto& [name, value] : req.headers) {
      std::string key = base::toLowerASCII(name);
      if (dropsOnHTTP2(key, value)) continue;
      fields.emplace_back(std::move(key), std::move(value));
    }
    if (req.body && req.contentLength >= 0) fields.emplace_back("content-length", std::to_string(req.contentLength));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(makeNV(name, value));

    auto stream = std::make_shared<Stream>(ex_);
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &Conn::readBody;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), req.body ? &provider : nullptr, stream.get());
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) goingAway_ = true;
      co_return base::fail(base::sprintf("http2: %s", nghttp2_strerror(id)));
    }
    stream->id = id;
    streams_[id] = stream;
    writeEvent_.notify();
    idleEvent_.notify();

    auto self = shared_from_this();
    if (req.body) asio::co_spawn(ex_, pumpBody(self, stream, std::move(req.body), req.contentLength), asio::detached);

    std::weak_ptr<Conn> weakConn = self;
    std::weak_ptr<Stream> weakStream = stream;
    auto ex = ex_;
    // The context is captured for its error; the registration lives with the
    // reader and goes with it, which breaks the cycle.
    auto registration = ctx.onCancel([weakConn, weakStream, ex, ctx] {
      asio::post(ex, [weakConn, weakStream, ctx] {
        auto conn = weakConn.lock();
        auto s = weakStream.lock();
        if (conn && s) conn->cancelStream(*s, ctx.err().value_or(base::errCanceled));
      });
    });

    while (!stream->headDone && !stream->error) co_await stream->event.wait();
    if (stream->error) co_return base::fail(*stream->error);

    Response resp;
    resp.status = stream->status;
    resp.headers = std::move(stream->headers);
    stripResponseHopByHop(resp.headers);
    resp.contentLength = declaredLength(resp.headers);
    resp.http2 = true;
    resp.body = std::make_unique<Reader>(self, stream, std::move(registration));
    co_return resp;
  }

 private:
  class Reader final : public BodyReader {
   public:
    Reader(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> stream, base::CancelRegistration registration)
        : conn_(std::move(conn)), stream_(std::move(stream)), registration_(std::move(registration)) {}
    ~Reader() override { close(); }

    asio::awaitable<base::Result<ReadResult>> read(std::span<std::uint8_t> buf) override {
      // The connection and stream stay alive across the waits even if the
      // reader is closed meanwhile.
      auto conn = conn_;
      auto stream = stream_;
      for (;;) {
        if (done_) co_return base::fail("http2: body closed");
        if (stream->error) co_return base::fail(*stream->error);
        if (stream->unread() > 0) {
          if (buf.empty()) co_return ReadResult{0, false};
          const std::size_t n = std::min(buf.size(), stream->unread());
          std::memcpy(buf.data(), stream->data.data() + stream->dataOff, n);
          stream->dataOff += n;
          if (stream->unread() == 0) {
            stream->data.clear();
            stream->dataOff = 0;
          }
          conn->consumed(stream->id, n);
          const bool eof = stream->eof && stream->unread() == 0;
          sawEof_ = sawEof_ || eof;
          co_return ReadResult{n, eof};
        }
        if (stream->eof) {
          sawEof_ = true;
          co_return ReadResult{0, true};
        }
        co_await stream->event.wait();
      }
    }

    HeaderMap trailers() const override { return sawEof_ ? stream_->trailers : HeaderMap{}; }

    // The origin ended the stream: its data and trailers are all here.
    bool completeWithin(std::size_t limit) const override {
      return !done_ && !stream_->error && stream_->eof && stream_->unread() <= limit;
    }

    void close() override {
      if (done_) return;
      done_ = true;
      registration_.reset();
      conn_->abandon(*stream_);
    }

   private:
    std::shared_ptr<Conn> conn_;
    std::shared_ptr<Stream> stream_;
    base::CancelRegistration registration_;
    bool done_ = false;
    bool sawEof_ = false;
  };

  static Conn* self(void* user) { return static_cast<Conn*>(user); }

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    Conn* c = self(user);
    if (c->deleting_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = c->find(frame->hd.stream_id);
    if (!s) return 0;
    s->headerBytes += namelen + valuelen;
    if (s->headerBytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (!s->headDone) {
      if (n == ":status") {
        int status = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
        if (ec != std::errc() || end != v.data() + v.size()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        s->status = status;
        return 0;
      }
      if (!n.empty() && n.front() == ':') return 0;
      s->headers[canonicalHeaderKey(n)].emplace_back(v);
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    s->trailers[canonicalHeaderKey(n)].emplace_back(v);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Conn* c = self(user);
    if (c->deleting_) return 0;
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c->goingAway_ = true;
      if (c->streams_.empty()) c->closeWhenQuiet();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto s = c->find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->headDone) {
      if (isInterim(s->status)) {
        s->status = 0;
        s->headers.clear();
        s->headerBytes = 0;
      } else {
        s->headDone = true;
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s->headDone) s->eof = true;
    s->event.notify();
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user) {
    Conn* c = self(user);
    if (c->deleting_) return 0;
    auto s = c->find(id);
    if (!s || s->abandoned) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    if (s->dataOff > 0 && s->dataOff >= s->data.size() / 2) {
      s->data.erase(s->data.begin(), s->data.begin() + static_cast<std::ptrdiff_t>(s->dataOff));
      s->dataOff = 0;
    }
    s->data.insert(s->data.end(), data, data + len);
    s->event.notify();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    Conn* c = self(user);
    if (c->deleting_) return 0;
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto s = it->second;
    c->streams_.erase(it);
    s->closed = true;
    if (!s->eof && !s->error) {
      s->error = s->headDone ? base::Error(base::sprintf("http2: origin reset the stream (%s)",
                                                         nghttp2_http2_strerror(code)))
                             : base::Error(base::sprintf("http2: origin closed the stream before answering (%s)",
                                                         nghttp2_http2_strerror(code)));
    }
    s->event.notify();
    s->pumpEvent.notify();
    if (c->streams_.empty()) {
      c->idleSince_ = Clock::now();
      c->idleEvent_.notify();
      // A connection told to go away takes no new requests: once its last
      // one is done it has nothing left to do.
      if (c->goingAway_) c->closeWhenQuiet();
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    Conn* c = self(user);
    auto* s = static_cast<Stream*>(source->ptr);
    if (c->deleting_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t left = s->out.size() - s->outOff;
    if (left > 0) {
      const std::size_t n = std::min(left, length);
      std::memcpy(buf, s->out.data() + s->outOff, n);
      s->outOff += n;
      if (s->outOff == s->out.size()) {
        if (s->sourceEof) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else {
          s->pumpEvent.notify();
        }
      }
      return static_cast<ssize_t>(n);
    }
    if (s->sourceFailed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->sourceEof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->pumpEvent.notify();
    return NGHTTP2_ERR_DEFERRED;
  }

  // Reads the request body into the stream's buffer one chunk at a time,
  // waking the session whenever there is something to frame. A declared
  // body ends with its last byte, so that byte leaves with the stream's end.
  static asio::awaitable<void> pumpBody(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s,
                                        std::shared_ptr<BodySource> source, std::int64_t declared) {
    // Filled apart from the stream's buffer, which the session may still be framing.
    std::vector<std::uint8_t> chunk;
    std::int64_t total = 0;
    for (;;) {
      while (s->outOff < s->out.size() && !s->closed && !c->closed_) co_await s->pumpEvent.wait();
      if (s->closed || c->closed_) co_return;
      std::size_t want = kBodyChunk;
      if (declared >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(declared - total, kBodyChunk));
      chunk.resize(want);
      base::Result<std::size_t> r = std::size_t{0};
      if (want > 0) r = co_await source->read(chunk);
      if (!r) {
        s->sourceFailed = true;
        if (!s->error) s->error = base::errorf("http2: request body: %w", r.error());
        s->event.notify();
      } else {
        chunk.resize(std::min(*r, chunk.size()));
        total += static_cast<std::int64_t>(chunk.size());
        if (*r == 0 || total == declared) s->sourceEof = true;
        std::swap(s->out, chunk);
        s->outOff = 0;
      }
      if (s->closed || c->closed_) co_return;
      nghttp2_session_resume_data(c->session_, s->id);
      c->writeEvent_.notify();
      if (s->sourceEof || s->sourceFailed) co_return;
    }
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Conn> c) {
    std::vector<std::uint8_t> buf(kReadChunk);
    while (!c->closed_) {
      auto r = co_await c->transport_->readSome(buf);
      if (c->closed_) break;
      if (!r) {
        c->fail(base::errorf("http2: connection to the origin lost: %w", r.error()));
        break;
      }
      c->lastFrame_ = Clock::now();
      const ssize_t rv = nghttp2_session_mem_recv(c->session_, buf.data(), *r);
      if (rv < 0) {
        c->fail(base::Error(base::sprintf("http2: %s", nghttp2_strerror(static_cast<int>(rv)))));
        break;
      }
      c->writeEvent_.notify();
    }
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Conn> c) {
    std::vector<std::uint8_t> out;
    while (!c->closed_) {
      out.clear();
      while (out.size() < kWriteBatch) {
        const std::uint8_t* p = nullptr;
        const ssize_t n = nghttp2_session_mem_send(c->session_, &p);
        if (n < 0) {
          c->fail(base::Error(base::sprintf("http2: %s", nghttp2_strerror(static_cast<int>(n)))));
          co_return;
        }
        if (n == 0) break;
        out.insert(out.end(), p, p + n);
      }
      if (out.empty()) {
        if (nghttp2_session_want_read(c->session_) == 0 && nghttp2_session_want_write(c->session_) == 0) {
          c->fail(base::Error("http2: the origin ended the connection"));
          co_return;
        }
        co_await c->writeEvent_.wait();
        continue;
      }
      auto r = co_await c->transport_->writeAll(out);
      if (!r && !c->closed_) {
        c->fail(base::errorf("http2: connection to the origin lost: %w", r.error()));
        co_return;
      }
    }
  }

  // Pings after a quiet spell and drops the connection when the ping goes unanswered.
  static asio::awaitable<void> healthLoop(std::shared_ptr<Conn> c) {
    while (!c->closed_) {
      const auto due = c->lastFrame_ + c->timings_.PingAfter;
      if (Clock::now() < due) {
        c->healthTimer_.expires_at(due);
        co_await c->healthTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      const auto sent = Clock::now();
      nghttp2_submit_ping(c->session_, NGHTTP2_FLAG_NONE, nullptr);
      c->writeEvent_.notify();
      c->healthTimer_.expires_after(c->timings_.PingTimeout);
      co_await c->healthTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (c->closed_) break;
      if (c->lastFrame_ < sent) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(c->timings_.PingTimeout);
        c->fail(base::Error(
            base::sprintf("http2: origin did not answer a ping within %dms", static_cast<long long>(waited.count()))));
      }
    }
  }

  static asio::awaitable<void> idleLoop(std::shared_ptr<Conn> c) {
    while (!c->closed_) {
      if (!c->streams_.empty()) {
        co_await c->idleEvent_.wait();
        continue;
      }
      const auto due = c->idleSince_ + c->timings_.IdleTimeout;
      if (Clock::now() >= due) {
        c->fail(base::Error("http2: idle connection closed"));
        break;
      }
      c->idleTimer_.expires_at(due);
      co_await c->idleTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Closes the connection soon, unless a stream is open by then. Not done
  // inside a session callback, which is still using the session.
  void closeWhenQuiet() {
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto conn = weak.lock(); conn && conn->streams_.empty()) conn->fail(base::Error("http2: connection closed"));
    });
  }

  void consumed(std::int32_t id, std::size_t n) {
    if (closed_ || deleting_) return;
    nghttp2_session_consume(session_, id, n);
    writeEvent_.notify();
  }

  void cancelStream(Stream& s, base::Error err) {
    if (!s.error) s.error = std::move(err);
    if (!s.closed && !closed_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
      writeEvent_.notify();
    }
    s.event.notify();
    s.pumpEvent.notify();
  }

  // The reader let go: an unfinished stream is reset, and bytes it held are
  // returned to the connection window.
  void abandon(Stream& s) {
    s.abandoned = true;
    const std::size_t unread = s.unread();
    s.data.clear();
    s.dataOff = 0;
    if (closed_) return;
    if (unread > 0) nghttp2_session_consume(session_, s.id, unread);
    if (!s.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    writeEvent_.notify();
    s.event.notify();
  }

  void fail(base::Error err) {
    if (closed_) return;
    closed_ = true;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      s->closed = true;
      if (!s->eof && !s->error) s->error = err;
      s->event.notify();
      s->pumpEvent.notify();
    }
    transport_->close();
    writeEvent_.notify();
    idleEvent_.notify();
    healthTimer_.cancel();
    idleTimer_.cancel();
  }

  asio::any_io_executor ex_;
  std::unique_ptr<H2Transport> transport_;
  H2Timings timings_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Event writeEvent_;
  Event idleEvent_;
  asio::steady_timer healthTimer_;
  asio::steady_timer idleTimer_;
  Clock::time_point lastFrame_;
  Clock::time_point idleSince_;
  bool closed_ = false;
  bool goingAway_ = false;
  bool deleting_ = false;
};

}  // namespace

base::Result<std::shared_ptr<H2Connection>> H2Connection::start(asio::any_io_executor ex,
                                                                std::unique_ptr<H2Transport> transport,
                                                                H2Timings timings) {
  auto conn = std::make_shared<Conn>(std::move(ex), std::move(transport), timings);
  if (auto r = conn->init(); !r) return base::fail(std::move(r.error()));
  conn->run();
  return std::shared_ptr<H2Connection>(std::move(conn));
}

}  // namespace agent::origin
