// HTTP tunnels end to end: the stand-in service, an agent, and real origins on
// loopback (nginx, nghttpd, a socket that stalls mid-body). Visitors reach the
// stand-in's public port with curl; exchanges that need a close look at the
// link are driven by hand with ids the test picks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.hpp"
#include "core_itest_util.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nghttpd.hpp"
#include "fixtures/nginx.hpp"
#include "fixtures/stall_socket.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"  // writeFile
#include "protocol/envelope.hpp"
#include "protocol/http.hpp"
#include "protocol/window_update.hpp"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;

// A stand-in with the given tunnels and an agent connected to it.
struct Rig : linked {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, int>> requests;  // method, path, status

  explicit Rig(std::vector<protocol::TunnelSpec> tunnels, std::optional<std::set<std::string>> features = std::nullopt,
               std::function<void(Timings&)> tune = {}) {
    service::Options so;
    so.handshake.ack.Tunnels = std::move(tunnels);
    so.handshake.allowedFeatures = std::move(features);
    auto o = pinnedOptions();
    o.OnRequest = [this](const std::string& method, const std::string& path, int status, base::Duration) {
      std::lock_guard lock(mu);
      requests.emplace_back(method, path, status);
    };
    if (tune) tune(o.timings);
    static_cast<linked&>(*this) = connectAgent(std::move(o), std::move(so));
  }

  std::string publicURL(std::string_view tunnel) const { return "http://" + srv->publicAddress(tunnel); }

  void request(protocol::HTTPRequest r) {
    r.Type = "http_request";
    auto text = protocol::Marshal(r, protocol::TypeHTTPRequest);
    ASSERT_TRUE(text);
    ASSERT_TRUE(conn->sendText(*text));
  }
  template <class T>
  std::optional<T> await(std::string_view type, std::chrono::milliseconds timeout = 10s) {
    return awaitRecord<T>(*conn, type, timeout);
  }
};

protocol::HTTPRequest requestFor(std::uint64_t id, std::string tunnel, std::string method, std::string path) {
  protocol::HTTPRequest r;
  r.ReqID = id;
  r.TunnelID = std::move(tunnel);
  r.Method = std::move(method);
  r.Path = std::move(path);
  return r;
}

fixtures::CurlResult curl(std::vector<std::string> args) { return fixtures::runCurl(std::move(args)); }

#define SKIP_WITHOUT(peer)                                               \
  if (auto why = peer::unavailable(); !why.empty()) GTEST_SKIP() << why; \
  if (fixtures::findProgram("curl").empty()) GTEST_SKIP() << "curl is not installed"

constexpr std::uint64_t kMiB = 1u << 20;

TEST(HTTPTunnel, NginxBodiesFromNothingTo100MiBRedirectsAndUploadsPassThrough) {
  SKIP_WITHOUT(fixtures::Nginx);
  const std::vector<std::uint64_t> sizes = {0, 1, 65536, kMiB, 100 * kMiB};
  fixtures::NginxOptions no;
  for (auto s : sizes) no.files.emplace_back("f" + std::to_string(s), s);
  auto nginx = fixtures::Nginx::start(no);
  ASSERT_TRUE(nginx) << nginx.error().text();
  Rig rig({{"web", {"web.localhost"}, nginx->httpURL()}});
  ASSERT_TRUE(rig.conn);

  for (auto s : sizes) {
    auto f = curl({rig.publicURL("web") + "/files/f" + std::to_string(s) + "?v=1"});
    EXPECT_EQ(f.exit, 0) << s;
    EXPECT_TRUE(f.head.starts_with("HTTP/1.1 200")) << s << "\n" << f.head;
    EXPECT_EQ(f.body.size(), s);
    EXPECT_TRUE(f.body == fixtures::Nginx::expectedContent(s)) << "content differs at size " << s;
  }
  // A 3xx is handed back, never followed.
  auto redirect = curl({rig.publicURL("web") + "/redirect"});
  EXPECT_TRUE(redirect.head.starts_with("HTTP/1.1 302")) << redirect.head;
  EXPECT_NE(redirect.head.find("/files/f0"), std::string::npos) << redirect.head;
  // A 5 MiB upload goes through the request-body credit.
  auto dir = fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(fixtures::writeFile(*dir / "upload", std::string(5 * kMiB, 'u')));
  auto upload = curl({"--data-binary", "@" + (*dir / "upload").string(), "-H", "Expect:", rig.publicURL("web") + "/upload"});
  EXPECT_TRUE(upload.head.starts_with("HTTP/1.1 200")) << upload.head;
  EXPECT_EQ(upload.body, "ok\n");

  std::lock_guard lock(rig.mu);
  ASSERT_FALSE(rig.requests.empty());
  EXPECT_EQ(std::get<1>(rig.requests.front()), "/files/f0");  // the path without the query
  EXPECT_EQ(std::get<2>(rig.requests.front()), 200);
}

std::filesystem::path agentHostPath() {
#ifdef QN_AGENT_HOST_PATH
  return QN_AGENT_HOST_PATH;
#else
  // build/client/agent/<test> -> build/testing/agent-host/quarno-agent-host
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "testing" / "agent-host" /
         "quarno-agent-host";
#endif
}

TEST(HTTPTunnel, TLSOriginSpeaksH2WithTheCAHandedOverThroughSSLCertFile) {
  SKIP_WITHOUT(fixtures::Nginx);
  const auto host = agentHostPath();
  if (::access(host.c_str(), X_OK) != 0) GTEST_SKIP() << "quarno-agent-host is not built: " << host;
  auto nginx = fixtures::Nginx::start({.files = {{"small", 100}}, .accessLog = true});
  ASSERT_TRUE(nginx) << nginx.error().text();
  service::Options so;
  so.handshake.ack.Tunnels = {{"tls", {"tls.localhost"}, nginx->httpsURL()}};
  auto srv = startServer(std::move(so));
  ASSERT_TRUE(srv);
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  auto child = fixtures::ChildProcess::start(
      {.program = host,
       .args = {"--server", srv->url(), "--local", "http://127.0.0.1:1"},
       .env = {"QUARNO_TOKEN=test-token", "HOME=" + home->path().string(),
               "XDG_CONFIG_HOME=" + (home->path() / "config").string(), "SSL_CERT_FILE=" + nginx->caFile().string()}});
  ASSERT_TRUE(child) << child.error().text();
  auto connected = child->awaitJSON(
      [](const boost::json::object& o) { return o.contains("state") && o.at("state") == "connected"; }, 15s);
  ASSERT_TRUE(connected) << connected.error().text();
  const std::string url = "http://" + srv->publicAddress("tls");

  auto plain = curl({url + "/files/small"});
  EXPECT_TRUE(plain.head.starts_with("HTTP/1.1 200")) << plain.head;
  EXPECT_EQ(plain.body, fixtures::Nginx::expectedContent(100));
  // gRPC-shaped requests take the HTTP/2 client when trailers were negotiated.
  auto grpc = curl({"--http2-prior-knowledge", "-H", "content-type: application/grpc", "--data-binary", "x",
                    url + "/upload"});
  EXPECT_TRUE(grpc.head.starts_with("HTTP/2 200")) << grpc.head;
  EXPECT_EQ(grpc.body, "ok\n");
  const auto log = nginx->accessLog();
  EXPECT_NE(log.find("GET /files/small HTTP/1.1 200"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /upload HTTP/2.0 200"), std::string::npos) << log;
}

TEST(HTTPTunnel, GrpcShapedH2cExchangeEndsWithTrailersAndAnEmptyFinalFrame) {
  if (auto why = fixtures::Nghttpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto n = fixtures::Nghttpd::start({.trailers = {"grpc-status: 0", "grpc-message: fine"}});
  ASSERT_TRUE(n) << n.error().text();
  Rig rig({{"grpc", {"grpc.localhost"}, n->url()}});
  ASSERT_TRUE(rig.conn);
  auto r = requestFor(41, "grpc", "POST", "/pkg.Echo/Call");
  r.Headers = {{"Content-Type", {"application/grpc"}}};
  r.HasBody = true;
  r.ContentLength = 9;
  r.TETrailers = true;
  rig.request(r);
  ASSERT_TRUE(rig.conn->sendFrame(protocol::FrameRequestBody, 41, 0, true, base::asBytes(std::string_view("\0\0\0\0\x04ping", 9))));
  auto head = rig.await<protocol::HTTPResponse>("http_response");
  ASSERT_TRUE(head) << (rig.conn->pending().empty() ? "" : rig.conn->pending().front().data);
  EXPECT_EQ(head->Status, 200);
  EXPECT_TRUE(head->HasBody);
  std::string body;
  std::uint32_t lastSeq = 0;
  for (;;) {
    auto f = rig.conn->nextFrame(10s);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->id, 41u);
    body.append(base::asText(f->payload));
    if (!f->fin) {
      lastSeq = f->seq;
      continue;
    }
    EXPECT_TRUE(f->payload.empty());
    EXPECT_EQ(f->seq, lastSeq + 1);
    break;
  }
  EXPECT_EQ(body, std::string("\0\0\0\0\x04ping", 9));
  auto trailers = rig.await<protocol::HTTPTrailers>("http_trailers", 1s);
  ASSERT_TRUE(trailers);
  EXPECT_EQ(trailers->Trailers["Grpc-Status"], std::vector<std::string>{"0"});
  EXPECT_EQ(trailers->Trailers["Grpc-Message"], std::vector<std::string>{"fine"});
}

TEST(HTTPTunnel, ResponseCreditPacesTheAgent) {
  SKIP_WITHOUT(fixtures::Nginx);
  auto nginx = fixtures::Nginx::start({.files = {{"big", 5 * kMiB}}});
  ASSERT_TRUE(nginx) << nginx.error().text();
  Rig rig({{"web", {"web.localhost"}, nginx->httpURL()}});
  ASSERT_TRUE(rig.conn);
  auto r = requestFor(7, "web", "GET", "/files/big");
  rig.request(r);
  auto head = rig.await<protocol::HTTPResponse>("http_response");
  ASSERT_TRUE(head);
  std::uint64_t got = 0;
  bool fin = false;
  auto drain = [&](std::chrono::milliseconds quiet) {
    for (;;) {
      auto f = rig.conn->nextFrame(quiet);
      if (!f) return;
      got += f->payload.size();
      fin = f->fin;
      if (fin) return;
    }
  };
  // Credit is never taken in part, so a window ends a frame short of full at most.
  drain(700ms);
  EXPECT_LE(got, 2 * kMiB);
  EXPECT_GT(got, 2 * kMiB - 64 * 1024);
  EXPECT_FALSE(fin);
  protocol::WindowUpdate wu;
  wu.Type = "window_update";
  wu.ReqID = 7;
  wu.Increment = static_cast<std::int64_t>(kMiB);
  ASSERT_TRUE(rig.conn->sendText(*protocol::Marshal(wu, protocol::TypeWindowUpdate)));
  drain(700ms);
  EXPECT_LE(got, 3 * kMiB);
  EXPECT_GT(got, 3 * kMiB - 64 * 1024);
  EXPECT_FALSE(fin);
  wu.Increment = static_cast<std::int64_t>(4 * kMiB);
  ASSERT_TRUE(rig.conn->sendText(*protocol::Marshal(wu, protocol::TypeWindowUpdate)));
  drain(10s);
  EXPECT_EQ(got, 5 * kMiB);
  EXPECT_TRUE(fin);
}

TEST(HTTPTunnel, WithoutFlowControlAnAnswerOver32MiBIsRefused) {
  SKIP_WITHOUT(fixtures::Nginx);
  auto nginx = fixtures::Nginx::start({.files = {{"huge", 32 * kMiB + 1}, {"limit", 32 * kMiB}}});
  ASSERT_TRUE(nginx) << nginx.error().text();
  Rig rig({{"web", {"web.localhost"}, nginx->httpURL()}}, std::set<std::string>{"http_trailers"});
  ASSERT_TRUE(rig.conn);
  auto r = requestFor(9, "web", "GET", "/files/huge");
  rig.request(r);
  auto err = rig.await<protocol::HTTPError>("http_error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ReqID, 9u);
  EXPECT_EQ(err->Code, "body_too_large");
  EXPECT_EQ(err->Message, "yerel servis yaniti 32 MB sinirini asti");
  EXPECT_FALSE(rig.conn->nextRawOfType("http_response", 300ms));

  // Exactly 32 MiB still passes, through the public port as well.
  auto f = curl({rig.publicURL("web") + "/files/limit"});
  EXPECT_TRUE(f.head.starts_with("HTTP/1.1 200")) << f.head;
  EXPECT_EQ(f.body.size(), 32 * kMiB);
}

TEST(HTTPTunnel, CancelStopsARequestWithoutAnHTTPError) {
  auto stall = fixtures::StallSocket::start(1000, 10);
  ASSERT_TRUE(stall) << stall.error().text();
  Rig rig({{"stall", {"stall.localhost"}, (*stall)->url()}});
  ASSERT_TRUE(rig.conn);
  auto r = requestFor(11, "stall", "GET", "/");
  rig.request(r);
  ASSERT_TRUE(rig.await<protocol::HTTPResponse>("http_response"));
  auto first = rig.conn->nextFrame(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.size(), 10u);
  ASSERT_TRUE(rig.conn->sendJSON(boost::json::object{{"type", "cancel"}, {"req_id", 11}, {"reason", "test"}}));
  // The agent lets go of the local connection, and says nothing more.
  EXPECT_TRUE((*stall)->awaitPeerClosed(1, 5s));
  EXPECT_FALSE(rig.conn->nextRawOfType("http_error", 500ms));
  // A cancel for an id not in flight does nothing.
  ASSERT_TRUE(rig.conn->sendJSON(boost::json::object{{"type", "cancel"}, {"req_id", 12345}, {"reason", "x"}}));
  EXPECT_TRUE(rig.conn->ping());
  EXPECT_TRUE(rig.conn->nextOfType("pong", 5s));
}

TEST(HTTPTunnel, AStalledBodyEndsAfterTheIdleLimit) {
  auto stall = fixtures::StallSocket::start(1000, 10);
  ASSERT_TRUE(stall) << stall.error().text();
  Rig rig({{"stall", {"stall.localhost"}, (*stall)->url()}}, std::nullopt,
          [](Timings& t) { t.ResponseBodyIdle = std::chrono::milliseconds(300); });
  ASSERT_TRUE(rig.conn);
  const auto started = std::chrono::steady_clock::now();
  auto f = curl({rig.publicURL("stall") + "/"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(f.head.starts_with("HTTP/1.1 200")) << f.head;
  EXPECT_EQ(f.body.size(), 10u);  // what came before the stall, then the answer broke off
  EXPECT_NE(f.exit, 0);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE((*stall)->awaitPeerClosed(1, 5s));
}

TEST(HTTPTunnel, RefusesBlockedTargetsSensitivePortsAndUnsafeRequests) {
  Rig rig({{"meta", {"m.localhost"}, "http://169.254.169.254"},
           {"mapped", {"mp.localhost"}, "http://[::ffff:169.254.169.254]:8080"},
           {"ssh", {"s.localhost"}, "http://127.0.0.1:22"},
           {"ok", {"ok.localhost"}, "http://127.0.0.1:9"}});
  ASSERT_TRUE(rig.conn);
  struct Case {
    const char* name;
    const char* tunnel;
    std::string method;
    std::string path;
    protocol::Header headers;
    std::string want;  // part of the message
  };
  const std::vector<Case> cases = {
      {"metadata address", "meta", "GET", "/latest", {}, "SSRF korumasi: hedef adres engellendi"},
      {"mapped metadata address", "mapped", "GET", "/", {}, "SSRF korumasi"},
      {"sensitive port", "ssh", "GET", "/", {}, "port korumasi: hassas servis portuna tunelleme engellendi: 22"},
      {"empty path", "ok", "GET", "", {}, "gecersiz istek yolu"},
      {"relative path", "ok", "GET", "x", {}, "gecersiz istek yolu"},
      {"space in path", "ok", "GET", "/a b", {}, "gecersiz istek yolu"},
      {"backslash", "ok", "GET", "/a\\b", {}, "gecersiz istek yolu"},
      {"scheme in path", "ok", "GET", "/x://evil", {}, "gecersiz istek yolu"},
      {"control byte", "ok", "GET", "/a\x7f", {}, "gecersiz istek yolu"},
      {"method not a token", "ok", "GE T", "/", {}, "gecersiz istek"},
      {"CRLF in a header value", "ok", "GET", "/", {{"X-A", {"v\r\nInjected: 1"}}}, ""},
      {"CRLF in a header name", "ok", "GET", "/", {{"X-A\r\nInjected", {"v"}}}, ""},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    auto r = requestFor(++id, c.tunnel, c.method, c.path);
    r.Headers = c.headers;
    rig.request(r);
    auto err = rig.await<protocol::HTTPError>("http_error");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->ReqID, id) << c.name;
    EXPECT_EQ(err->Code, "local_unreachable") << c.name;
    EXPECT_NE(err->Message.find(c.want), std::string::npos) << c.name << ": " << err->Message;
  }
  EXPECT_FALSE(rig.conn->nextRawOfType("http_response", 200ms));
  std::lock_guard lock(rig.mu);
  // Refusals before the local call do not reach the per-request callback; failed calls report 502.
  for (const auto& [method, path, status] : rig.requests) EXPECT_EQ(status, 502) << path;
}

}  // namespace
}  // namespace agent::testing
