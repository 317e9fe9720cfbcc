#include "service/screen_listener.hpp"

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.hpp"
#include "http_port.hpp"
#include "protocol/message_type.hpp"
#include "protocol/screen.hpp"
#include "service/screen_viewer.hpp"

namespace service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr Millis kPumpWait{200};
constexpr std::size_t kRequestBodyLimit = 64 * 1024;
constexpr std::size_t kModeMax = 16;

constexpr std::string_view kPage = R"(<!doctype html>
<meta charset="utf-8">
<title>agent screen</title>
<style>
  body { margin: 0; background: #1e1e1e; color: #bbb; font: 12px monospace; }
  img { display: block; max-width: 100%; }
  pre { margin: 4px; white-space: pre-wrap; }
</style>
<img id="screen" alt="">
<pre id="info"></pre>
<script>
  const query = location.search ? location.search.slice(1) + "&" : "";
  const screen = document.getElementById("screen");
  const info = document.getElementById("info");
  const next = () => { screen.src = "/frame.png?" + query + "t=" + Date.now(); };
  screen.onload = () => setTimeout(next, 100);
  screen.onerror = () => setTimeout(next, 1000);
  setInterval(async () => {
    try { info.textContent = await (await fetch("/info")).text(); } catch (e) {}
  }, 1000);
  next();
</script>
)";

// What a /frame.png asks the agent for.
struct Wanted {
  std::string mode = "mjpeg";
  std::int64_t display = 0;
  std::int64_t fps = 0;
  std::int64_t quality = 0;
  std::int64_t maxWidth = 0;
  friend bool operator==(const Wanted&, const Wanted&) = default;
};

struct Query {
  Wanted wanted;
  int layer = 0;
};

bool parseInt(std::string_view text, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The query of /frame.png; an error names the value it could not take.
base::Result<Query> parseQuery(std::string_view query) {
  Query q;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = pair.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key == "mode") {
      if (value.empty() || value.size() > kModeMax ||
          !std::all_of(value.begin(), value.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return base::fail(base::Error("mode"));
      q.wanted.mode = std::string(value);
      continue;
    }
    std::int64_t* field = key == "display"     ? &q.wanted.display
                          : key == "fps"       ? &q.wanted.fps
                          : key == "quality"   ? &q.wanted.quality
                          : key == "max_width" ? &q.wanted.maxWidth
                                               : nullptr;
    std::int64_t layer = 0;
    if (key == "layer") field = &layer;
    if (!field) continue;  // a cache-buster and the like
    if (!parseInt(value, *field)) return base::fail(base::Error(std::string(key)));
    if (key == "layer") {
      if (layer < 0 || layer > 3) return base::fail(base::Error("layer"));
      q.layer = static_cast<int>(layer);
    }
  }
  return q;
}

// One session on one link, with the thread that feeds its viewer.
struct Session {
  Connection conn;
  Wanted wanted;
  std::shared_ptr<ScreenViewer> viewer;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread pump;

  Session(Connection c, Wanted w, std::shared_ptr<ScreenViewer> v)
      : conn(std::move(c)), wanted(std::move(w)), viewer(std::move(v)) {
    pump = std::thread([conn = conn, viewer = viewer, stop = stop]() mutable {
      while (!*stop && !conn.closed()) (void)viewer->pump(conn, kPumpWait);
    });
  }

  ~Session() {
    *stop = true;
    if (pump.joinable()) pump.join();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends "screen_close" when the link still runs, and stops feeding the viewer.
  void close() {
    if (!conn.closed()) {
      protocol::ScreenClose m{.Type = std::string(protocol::TypeScreenClose), .SessionID = viewer->sessionID()};
      if (auto text = base::json::encode(m)) (void)conn.sendText(std::move(*text));
    }
    *stop = true;
    if (pump.joinable()) pump.join();
  }
};

boost::json::value jsonOrNull(const auto& record) {
  if (!record) return nullptr;
  auto v = base::json::toValue(*record);
  return v ? std::move(*v) : boost::json::value(nullptr);
}

}  // namespace

struct ScreenListener::Impl {
  Server& server;
  const Millis pictureWait;
  std::mutex mu;  // guards the members below; held while a session opens or closes
  std::unique_ptr<Session> session;
  std::shared_ptr<ScreenViewer> lastViewer;  // of the session open or last closed, for /info
  std::uint64_t opened = 0;
  std::unique_ptr<HttpPort> port;  // last: its threads stop before the members above go

  Impl(Server& s, Millis wait) : server(s), pictureWait(wait) {}

  void serve(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    const std::string_view target = req.target();
    const auto qmark = target.find('?');
    const auto path = target.substr(0, qmark);
    const auto query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
    const bool get = req.method() == http::verb::get;
    if (path == "/" && get) return respond(sock, http::status::ok, "text/html; charset=utf-8", std::string(kPage));
    if (path == "/frame.png" && get) return frame(sock, query);
    if (path == "/info" && get) return respondJSON(sock, http::status::ok, boost::json::serialize(report()));
    if (path == "/close" && req.method() == http::verb::post) return closeSession(sock);
    if (path == "/" || path == "/frame.png" || path == "/info" || path == "/close")
      return respondJSON(sock, http::status::method_not_allowed,
                         R"({"error":"GET /, /frame.png, /info; POST /close"})");
    respondJSON(sock, http::status::not_found, R"({"error":"GET /, /frame.png, /info; POST /close"})");
  }

  void frame(tcp::socket& sock, std::string_view query) {
    auto q = parseQuery(query);
    if (!q)
      return respondJSON(sock, http::status::bad_request, R"({"error":"bad value of )" + q.error().text() + "\"}");
    auto viewer = viewerFor(q->wanted);
    if (!viewer) return respondJSON(sock, http::status::service_unavailable, R"({"error":"no agent link"})");
    const auto layer = q->wanted.mode == "screen2" ? std::optional<int>(q->layer) : std::nullopt;
    auto picture = (*viewer)->awaitPicture(layer, pictureWait);
    if (!picture) {
      boost::json::object body{{"error", "no picture yet"}, {"screen_error", nullptr}};
      if (auto err = (*viewer)->error()) body["screen_error"] = err->Message;
      return respondJSON(sock, http::status::service_unavailable, boost::json::serialize(body));
    }
    auto png = encodePNG(*picture);
    if (!png) return respondJSON(sock, http::status::internal_server_error, boost::json::serialize(png.error().text()));
    respond(sock, http::status::ok, "image/png", std::string(png->begin(), png->end()));
  }

  // The viewer of the session that shows `wanted` on the newest link, opened now when needed.
  std::optional<std::shared_ptr<ScreenViewer>> viewerFor(const Wanted& wanted) {
    auto newest = server.connection(server.connectionCount(), Millis(0));
    if (!newest || newest->closed()) return std::nullopt;
    // A link still in its handshake would take the open for its answer.
    if (!newest->awaitHelloText(Millis(2000))) return std::nullopt;
    std::lock_guard lock(mu);
    // A session that ended with "screen_error" is opened again, as a viewer's reload would.
    if (session && session->conn.index() == newest->index() && !session->conn.closed() && session->wanted == wanted &&
        !session->viewer->error())
      return session->viewer;
    if (session) session->close();
    session.reset();
    ++opened;
    auto viewer = std::make_shared<ScreenViewer>("view-" + std::to_string(opened), opened);
    protocol::ScreenOpen open{.Type = std::string(protocol::TypeScreenOpen),
                              .SessionID = viewer->sessionID(),
                              .FPS = wanted.fps,
                              .Quality = wanted.quality,
                              .MaxWidth = wanted.maxWidth,
                              .Display = wanted.display,
                              .Mode = wanted.mode,
                              .StreamID = viewer->streamID(),
                              .Layers = {}};
    auto text = base::json::encode(open);
    if (!text || !newest->sendText(std::move(*text))) return std::nullopt;
    session = std::make_unique<Session>(*newest, wanted, viewer);
    lastViewer = viewer;
    return viewer;
  }

  void closeSession(tcp::socket& sock) {
    std::string closed;
    {
      std::lock_guard lock(mu);
      if (session) {
        closed = session->viewer->sessionID();
        session->close();
        session.reset();
      }
    }
    boost::json::object body{{"closed", nullptr}};
    if (!closed.empty()) body["closed"] = closed;
    respondJSON(sock, http::status::ok, boost::json::serialize(body));
  }

  boost::json::object report() {
    std::shared_ptr<ScreenViewer> viewer;
    boost::json::object r{{"open", false}, {"session_id", nullptr}};
    {
      std::lock_guard lock(mu);
      viewer = lastViewer;
      if (session) {
        r["open"] = true;
        r["link"] = session->conn.index();
        r["mode"] = session->wanted.mode;
        r["display"] = session->wanted.display;
      }
    }
    if (!viewer) return r;
    r["session_id"] = viewer->sessionID();
    r["stream_id"] = viewer->streamID();
    r["info"] = jsonOrNull(viewer->info());
    r["error"] = jsonOrNull(viewer->error());
    r["last_frame"] = jsonOrNull(viewer->lastFrameHead());
    if (auto* f = r["last_frame"].if_object()) f->erase("data");
    const auto c = viewer->counts();
    r["frames"] = c.frames;
    r["parts"] = c.parts;
    r["updates"] = c.updates;
    r["dropped_parts"] = c.droppedParts;
    r["refused"] = {{"outside", c.refusedOutside}, {"payload", c.refusedPayload}, {"message", c.refusedMessage}};
    boost::json::array layers;
    for (int layer = 0; layer < 4; ++layer) {
      if (auto canvas = viewer->canvas(layer))
        layers.push_back({{"id", layer}, {"width", canvas->width}, {"height", canvas->height}});
    }
    r["layers"] = std::move(layers);
    return r;
  }
};

base::Result<std::unique_ptr<ScreenListener>> ScreenListener::start(Server& server, const std::string& listen,
                                                                    Millis pictureWait) {
  auto impl = std::make_unique<Impl>(server, pictureWait);
  auto* raw = impl.get();
  auto port = HttpPort::start(listen, [raw](tcp::socket& sock) { raw->serve(sock); });
  if (!port) return base::fail(port.error());
  impl->port = std::move(*port);
  return std::unique_ptr<ScreenListener>(new ScreenListener(std::move(impl)));
}

ScreenListener::ScreenListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScreenListener::~ScreenListener() {
  impl_->port.reset();
  std::lock_guard lock(impl_->mu);
  if (impl_->session) impl_->session->close();
}

std::string ScreenListener::address() const { return impl_->port->address(); }

std::string ScreenListener::url() const { return "http://" + address() + "/"; }

}  // namespace service
