// Visitors of a tunnel's public port: HTTP/1.1 served here with Beast; a
// connection that opens with the HTTP/2 preface goes to the HTTP/2 side.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <unistd.h>
#include <limits>
#include <vector>

#include "public_ws.hpp"
#include "server_impl.hpp"

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Answer bytes gathered into one write at most.
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool hasCtl(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return true;
  return false;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Fields our framing decides, and the connection-level ones that never pass a hop.
bool framingField(std::string_view canonical) {
  return canonical == "Content-Length" || canonical == "Transfer-Encoding" || canonical == "Connection" ||
         canonical == "Keep-Alive" || canonical == "Proxy-Connection" || canonical == "Upgrade" ||
         canonical == "Te" || canonical == "Trailer";
}

std::string fieldLines(const protocol::Header& headers, bool keepFraming) {
  std::string out;
  for (const auto& [name, values] : headers) {
    const auto key = pub::canonicalKey(name);
    if (!isToken(name) || (framingField(key) && !(keepFraming && key == "Content-Length"))) continue;
    for (const auto& v : values) {
      if (hasCtl(v)) continue;
      out += name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  return out;
}

std::optional<std::uint64_t> declaredLength(const protocol::Header& headers) {
  for (const auto& [name, values] : headers) {
    if (pub::canonicalKey(name) != "Content-Length" || values.empty()) continue;
    const auto& v = values.front();
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(v);
  }
  return std::nullopt;
}

std::string statusLine(int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

std::string textAnswer(int status, std::string_view text, bool keepAlive) {
  std::string out = statusLine(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += text;
  return out;
}

struct Visitor : std::enable_shared_from_this<Visitor> {
  Visitor(tcp::socket s) : sock(std::move(s)), mainWake(sock.get_executor()), readerWake(sock.get_executor()) {}
  tcp::socket sock;
  beast::flat_buffer buffer;
  pub::Notifier mainWake;
  pub::Notifier readerWake;
  bool stopping = false;
  std::string remote;

  void close() {
    stopping = true;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    mainWake.notify();
    readerWake.notify();
  }
};

using Parser = http::request_parser<http::buffer_body>;

struct ReaderState {
  bool bodyDone = false;
  bool gone = false;
  bool done = false;
};

// Sends the request body on, then watches for the visitor leaving while the
// answer is pending. Bytes of a next request stay in the visitor's buffer.
asio::awaitable<void> readBody(std::shared_ptr<Visitor> v, std::shared_ptr<Parser> parser,
                               std::shared_ptr<pub::Request> req, std::shared_ptr<ReaderState> rs) {
  std::vector<char> chunk;  // only a request with a body needs it
  if (!parser->is_done()) chunk.resize(pub::kFrameMax);
  while (!parser->is_done() && !v->stopping) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(v->sock, v->buffer, *parser, kTuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      rs->gone = true;
      break;
    }
    const std::size_t got = chunk.size() - parser->get().body().size;
    req->queueBody(std::string(chunk.data(), got), parser->is_done());
    while (!req->answered() && req->bodyBacklog() >= pub::kBodyBacklogMax && !v->stopping) co_await v->readerWake.wait();
  }
  rs->bodyDone = parser->is_done();
  v->mainWake.notify();
  if (!rs->gone && !v->stopping && v->buffer.size() == 0) {
    auto [ec, n] = co_await v->sock.async_read_some(v->buffer.prepare(4096), kTuple);
    if (!ec)
      v->buffer.commit(n);
    else if (ec != asio::error::operation_aborted)
      rs->gone = true;
  }
  rs->done = true;
  v->mainWake.notify();
}

// How the answer's body is framed for the visitor.
enum class Framing { None, Length, Chunked, UntilClose };

struct Answer {
  bool headWritten = false;
  bool complete = false;
  bool broken = false;
  Framing framing = Framing::None;
  std::uint64_t left = 0;
  protocol::Header trailers;
};

// Writes what the agent sent so far; false when the visitor's side broke.
asio::awaitable<void> writeEvents(Visitor& v, pub::Request& req, Answer& a, bool headRequest, bool& keepAlive,
                                  bool http10, bool visitorWantsTrailers) {
  // Everything queued so far goes out in one gathered write; body bytes are not copied.
  std::deque<std::string> pieces;  // a deque: `out` below stays valid as pieces are added
  std::size_t pending = 0;
  std::size_t bodyBytes = 0;
  auto flush = [&]() -> asio::awaitable<bool> {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto& p : pieces)
      if (!p.empty()) buffers.emplace_back(p.data(), p.size());
    auto [ec, n] = co_await asio::async_write(v.sock, buffers, kTuple);
    (void)n;
    pieces.clear();
    pending = 0;
    if (ec) co_return false;
    if (bodyBytes > 0) req.absorbed(bodyBytes);
    bodyBytes = 0;
    co_return true;
  };
  while (!req.events.empty() && !a.broken && !a.complete) {
    pieces.emplace_back();
    std::string& out = pieces.back();
    pub::Event e = std::move(req.events.front());
    req.events.pop_front();
    if (e.kind == pub::Event::Kind::Data) bodyBytes += e.data.size();
    switch (e.kind) {
      case pub::Event::Kind::Head: {
        const int status = static_cast<int>(e.head.Status);
        const bool noBody = headRequest || status < 200 || status == 204 || status == 304;
        const auto length = declaredLength(e.head.Headers);
        out += statusLine(status < 100 || status > 999 ? 502 : status);
        if (noBody) {
          out += fieldLines(e.head.Headers, true);
          a.framing = Framing::None;
        } else if (!e.head.HasBody) {
          out += fieldLines(e.head.Headers, false);
          out += "Content-Length: 0\r\n";
          a.framing = Framing::None;
        } else if (length && !visitorWantsTrailers) {
          out += fieldLines(e.head.Headers, false);
          out += "Content-Length: " + std::to_string(*length) + "\r\n";
          a.framing = Framing::Length;
          a.left = *length;
        } else if (http10) {
          out += fieldLines(e.head.Headers, false);
          a.framing = Framing::UntilClose;
          keepAlive = false;
        } else {
          out += fieldLines(e.head.Headers, false);
          out += "Transfer-Encoding: chunked\r\n";
          a.framing = Framing::Chunked;
        }
        if (!keepAlive) out += "Connection: close\r\n";
        out += "\r\n";
        a.headWritten = true;
        if (!e.head.HasBody) a.complete = true;
        break;
      }
      case pub::Event::Kind::Data: {
        const bool skip = headRequest || a.framing == Framing::None;
        if (!skip && !e.data.empty()) {
          if (a.framing == Framing::Chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", e.data.size());
            out += size;
            pieces.push_back(std::move(e.data));
            pieces.emplace_back("\r\n");
          } else if (a.framing == Framing::Length) {
            if (e.data.size() > a.left) {
              a.broken = true;  // more than the head declared
              break;
            }
            a.left -= e.data.size();
            pieces.push_back(std::move(e.data));
          } else {
            pieces.push_back(std::move(e.data));
          }
        }
        if (e.fin) {
          if (a.framing == Framing::Length && a.left != 0 && !skip) {
            a.broken = true;
          } else if (a.framing == Framing::Chunked) {
            std::string end = "0\r\n";
            if (visitorWantsTrailers) end += fieldLines(a.trailers, false);
            end += "\r\n";
            pieces.push_back(std::move(end));
          }
          a.complete = true;
        }
        break;
      }
      case pub::Event::Kind::Trailers:
        a.trailers = std::move(e.trailers);
        break;
      case pub::Event::Kind::Error:
        if (a.headWritten) {
          a.broken = true;
        } else {
          out += textAnswer(e.code.empty() ? 502 : pub::statusForError(e.code), e.message, keepAlive);
          a.headWritten = true;
          a.complete = true;
        }
        break;
    }
    if (a.broken) break;
    pending = 0;
    for (const auto& p : pieces) pending += p.size();
    if (pending >= kWriteBatch && !co_await flush()) {
      a.broken = true;
      co_return;
    }
  }
  // What came before a break is still the visitor's.
  if (!pieces.empty() && !co_await flush()) a.broken = true;
}

// A WebSocket tunnel is served on the I/O thread with the link it rides on:
// the connection moves there, with the bytes that followed the request head.
void handOverToWS(Server::Impl& impl, Visitor& v, std::string tunnelID, pub::VisitorRequest vr) {
  boost::system::error_code ec;
  const auto protocol = v.sock.local_endpoint(ec).protocol();
  if (ec) return;
  const auto fd = v.sock.release(ec);
  if (ec) return;
  tcp::socket moved(impl.ioc);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  asio::co_spawn(impl.ioc,
                 pub::serveWS(impl, std::move(moved), std::move(tunnelID), std::move(vr),
                              beast::buffers_to_string(v.buffer.data())),
                 asio::detached);
}

asio::awaitable<void> serveHTTP1(Server::Impl& impl, const std::shared_ptr<Poster>& home, std::shared_ptr<Visitor> v,
                                 std::string tunnelID) {
  for (;;) {
    auto parser = std::make_shared<Parser>();
    parser->header_limit(64 * 1024);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [ec, n] = co_await http::async_read_header(v->sock, v->buffer, *parser, kTuple);
    (void)n;
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && !v->stopping) {
        const auto bad = textAnswer(400, "gecersiz istek", false);
        co_await asio::async_write(v->sock, asio::buffer(bad), kTuple);
      }
      break;
    }
    auto& head = parser->get();
    pub::VisitorRequest vr;
    vr.method = std::string(head.method_string());
    vr.target = std::string(head.target());
    for (const auto& f : head) vr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    vr.hasBody = !parser->is_done();
    if (parser->content_length()) vr.contentLength = static_cast<std::int64_t>(*parser->content_length());
    vr.remoteAddr = v->remote;
    vr.httpMajor = 1;
    bool keepAlive = parser->keep_alive();
    const bool http10 = head.version() < 11;
    bool wantsTrailers = false;
    for (const auto& f : head)
      if (f.name() == http::field::te && f.value().find("trailers") != beast::string_view::npos) wantsTrailers = true;
    if (http10) wantsTrailers = false;

    if (pub::isWebSocketUpgrade(vr)) {
      handOverToWS(impl, *v, tunnelID, std::move(vr));
      co_return;
    }
    auto req = impl.publicSide.start(home, tunnelID, vr);
    if (!req) {
      impl.opts.log.warn("ziyaretci istegi ajan olmadan geldi", "tunel", tunnelID);
      const auto answer = textAnswer(502, pub::kNoAgent, false);
      co_await asio::async_write(v->sock, asio::buffer(answer), kTuple);
      break;
    }
    req->onEvent = [weak = std::weak_ptr<Visitor>(v)] {
      if (auto live = weak.lock()) live->mainWake.notify();
    };
    req->onBodyRoom = [weak = std::weak_ptr<Visitor>(v)] {
      if (auto live = weak.lock()) live->readerWake.notify();
    };
    auto rs = std::make_shared<ReaderState>();
    asio::co_spawn(v->sock.get_executor(), readBody(v, parser, req, rs), asio::detached);

    Answer a;
    const bool headRequest = vr.method == "HEAD";
    for (;;) {
      co_await writeEvents(*v, *req, a, headRequest, keepAlive, http10, wantsTrailers);
      if (a.complete || a.broken || v->stopping) break;
      if (rs->gone) {
        a.broken = true;
        break;
      }
      co_await v->mainWake.wait();
      // Let the link deliver what it already holds (a head is often followed
      // by its body in the same read), so that both go out in one write.
      co_await asio::post(v->sock.get_executor(), asio::use_awaitable);
    }
    if (!a.complete) req->cancel(pub::kVisitorGone);
    req->retire();
    if (a.complete && !rs->bodyDone && !v->stopping) {
      // Answered before the upload ended: closing with unread input would
      // reset the connection and could destroy the answer in the visitor's
      // buffers, so the rest is read (for a while) after our side is shut.
      boost::system::error_code ignored;
      v->sock.shutdown(tcp::socket::shutdown_send, ignored);
      v->readerWake.notify();  // it may be waiting for room that no longer matters
      asio::steady_timer linger(v->sock.get_executor(), std::chrono::seconds(2));
      linger.async_wait([weak = std::weak_ptr<Visitor>(v)](boost::system::error_code ec) {
        if (auto live = weak.lock(); live && !ec) live->mainWake.notify();
      });
      while (!rs->done && !v->stopping && asio::steady_timer::clock_type::now() < linger.expiry())
        co_await v->mainWake.wait();
      break;
    }
    if (!a.complete || !keepAlive || !rs->bodyDone || v->stopping) break;
    // The reader hands over once the next request's first bytes are in (or
    // the visitor left).
    while (!rs->done && !v->stopping) co_await v->mainWake.wait();
    if (rs->gone || v->stopping) break;
  }
  v->close();
}

// Sorts a new visitor by its first bytes: the HTTP/2 preface, or HTTP/1.1.
// Runs on the thread of `home`, which the socket belongs to.
asio::awaitable<void> serveVisitor(Server::Impl& impl, std::shared_ptr<Poster> home, tcp::socket socket,
                                   std::string tunnelID) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto v = std::make_shared<Visitor>(std::move(socket));
  {
    const auto ep = v->sock.remote_endpoint(ignored);
    v->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  const auto closer = impl.addCloser(v->sock.get_executor(), [weak = std::weak_ptr<Visitor>(v)] {
    if (auto live = weak.lock()) live->close();
  });
  // Read until the bytes either are the preface or cannot become it.
  bool h2 = false;
  for (;;) {
    const auto seen = beast::buffers_to_string(v->buffer.data());
    const auto n = std::min(seen.size(), kH2Preface.size());
    if (seen.compare(0, n, kH2Preface.substr(0, n)) != 0) break;
    if (n == kH2Preface.size()) {
      h2 = true;
      break;
    }
    auto [ec, got] = co_await v->sock.async_read_some(v->buffer.prepare(4096), kTuple);
    if (ec) {
      v->close();
      impl.removeCloser(closer);
      co_return;
    }
    v->buffer.commit(got);
  }
  if (h2) {
    std::string pre = beast::buffers_to_string(v->buffer.data());
    impl.removeCloser(closer);
    co_await serveH2(impl, std::move(home), std::move(v->sock), std::move(tunnelID), std::move(pre));
    co_return;
  }
  try {
    co_await serveHTTP1(impl, home, v, tunnelID);
  } catch (const std::exception& e) {
    impl.opts.log.error("ziyaretci hizmeti beklenmedik hata", "hata", e.what());
    v->close();
  }
  impl.removeCloser(closer);
}

}  // namespace

asio::awaitable<std::optional<tcp::socket>> nextVisitor(Server::Impl& impl, tcp::acceptor& acceptor,
                                                        asio::io_context& home) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(home, kTuple);
    if (impl.stopping || ec == asio::error::operation_aborted) co_return std::nullopt;
    if (!ec) co_return std::move(socket);
    // Out of descriptors and the like: do not spin.
    asio::steady_timer pause(impl.ioc, std::chrono::milliseconds(50));
    co_await pause.async_wait(kTuple);
  }
}

asio::awaitable<void> publicAcceptLoop(Server::Impl& impl, std::size_t index) {
  auto& listener = impl.publicListeners[index];
  for (;;) {
    auto& worker = impl.visitorThreads->next();
    auto socket = co_await nextVisitor(impl, *listener.acceptor, worker.ioc);
    if (!socket) break;
    asio::co_spawn(worker.ioc, serveVisitor(impl, worker.poster, std::move(*socket), listener.tunnelID),
                   asio::detached);
  }
}

}  // namespace service
