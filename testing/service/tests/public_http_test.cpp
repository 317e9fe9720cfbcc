// The public side: a visitor's HTTP request on a tunnel's port, seen by a
// scripted agent (the tiny WebSocket client) and answered by it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <vector>

#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/http.hpp"
#include "protocol/link.hpp"
#include "protocol/window_update.hpp"
#include "service/service.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using testclient::Client;

constexpr std::string_view kHelloFlow =
    R"({"type":"hello","client_version":"0.1.0","platform":"linux/amd64","features":["flow_control","http_trailers"]})";
constexpr std::string_view kHelloPlain = R"({"type":"hello","client_version":"0.1.0","platform":"linux/amd64"})";

// A stand-in with one tunnel "web" and a scripted agent on its link.
struct Rig {
  std::unique_ptr<service::Server> srv;
  std::unique_ptr<Client> agent;
  std::optional<service::Connection> conn;

  explicit Rig(std::string_view hello = kHelloFlow) {
    service::Options o;
    o.handshake.ack.Tunnels = {{"web", {"web.localhost"}, "http://127.0.0.1:1"}};
    auto s = service::Server::start(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    srv = std::move(*s);
    if (hello.empty()) return;
    agent = Client::dial({.hostPort = srv->hostPort()});
    EXPECT_EQ(agent->status, 101);
    EXPECT_FALSE(agent->sendText(std::string(hello)));
    auto ack = agent->read();
    EXPECT_TRUE(ack && ack->data.find("hello_ack") != std::string::npos);
    auto c = srv->awaitConnection(5s);
    EXPECT_TRUE(c);
    if (c) conn = *c;
  }

  // The next text message of the agent's side, decoded as `T`.
  template <class T>
  T readAs(std::string_view type) {
    T out{};
    for (int i = 0; i < 64; ++i) {
      auto m = agent->read(5s);
      if (!m) {
        ADD_FAILURE() << "no " << type << ": " << agent->error.message();
        return out;
      }
      if (m->binary) continue;
      if (protocol::PeekType(m->data).value_or("") != type) continue;
      EXPECT_TRUE(base::json::decode(m->data, out)) << m->data;
      return out;
    }
    ADD_FAILURE() << "no " << type;
    return out;
  }
  std::optional<protocol::FrameView> readFrame(std::string& keep, std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto m = agent->read(timeout);
      if (!m) return std::nullopt;
      if (!m->binary) continue;
      keep = std::move(m->data);
      auto f = protocol::DecodeBodyFrame(base::asBytes(keep));
      if (!f) return std::nullopt;
      return *f;
    }
  }
  void send(const auto& record, std::string_view type) {
    auto text = protocol::Marshal(record, type);
    ASSERT_TRUE(text);
    ASSERT_FALSE(agent->sendText(*text));
  }
  void sendFrame(std::uint64_t id, std::uint32_t seq, bool fin, std::string_view payload) {
    auto f = protocol::EncodeBodyFrame(protocol::FrameResponseBody, id, seq, fin, base::asBytes(payload));
    ASSERT_FALSE(agent->sendBinary(std::string(f.begin(), f.end())));
  }
  void respond(std::uint64_t id, int status, protocol::Header h, bool hasBody) {
    protocol::HTTPResponse r;
    r.Type = "http_response";
    r.ReqID = id;
    r.Status = status;
    r.Headers = std::move(h);
    r.HasBody = hasBody;
    send(r, "http_response");
  }
};

int dialTCP(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends `request` and reads until the server closes.
std::future<std::string> visit(const std::string& hostPort, std::string request) {
  return std::async(std::launch::async, [hostPort, request = std::move(request)] {
    const int fd = dialTCP(hostPort);
    if (fd < 0) return std::string("connect failed");
    sendAll(fd, request);
    std::string out;
    char buf[65536];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  });
}

TEST(PublicHTTP, ARequestWithBodyTravelsAsHTTPRequestAndFramesAndTheAnswerComesBackChunkedWithTrailers) {
  Rig rig;
  const std::string addr = rig.srv->publicAddress("web");
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(rig.srv->publicListeners().at(0).name, "web.localhost");
  auto visitor = visit(addr,
                       "POST /api/items?x=1&y=2 HTTP/1.1\r\nHost: web.localhost\r\nx-custom: a\r\nTE: trailers\r\n"
                       "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto req = rig.readAs<protocol::HTTPRequest>("http_request");
  EXPECT_EQ(req.TunnelID, "web");
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/api/items");
  EXPECT_EQ(req.Query, "x=1&y=2");
  EXPECT_EQ(req.Headers["X-Custom"], std::vector<std::string>{"a"});
  EXPECT_EQ(req.Headers["Host"], std::vector<std::string>{"web.localhost"});
  EXPECT_TRUE(req.HasBody);
  EXPECT_EQ(req.ContentLength, 5);
  EXPECT_EQ(req.HTTPMajor, 1);
  EXPECT_TRUE(req.TETrailers);
  EXPECT_EQ(req.Caps, std::vector<std::string>{"body_credit"});
  EXPECT_TRUE(req.RemoteAddr.starts_with("127.0.0.1:")) << req.RemoteAddr;
  EXPECT_GE(req.ReqID, std::uint64_t{1} << 32);

  std::string keep;
  auto body = rig.readFrame(keep);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->kind, protocol::FrameRequestBody);
  EXPECT_EQ(body->id, req.ReqID);
  EXPECT_TRUE(body->fin);
  EXPECT_EQ(base::asText(body->payload), "hello");

  rig.respond(req.ReqID, 201, {{"Content-Type", {"text/plain"}}, {"Bad\r\nName", {"x"}}, {"X-Evil", {"a\r\nInjected: 1"}}},
              true);
  rig.sendFrame(req.ReqID, 0, false, "abc");
  rig.sendFrame(req.ReqID, 1, false, "defg");
  protocol::HTTPTrailers t;
  t.Type = "http_trailers";
  t.ReqID = req.ReqID;
  t.Trailers = {{"Grpc-Status", {"0"}}};
  rig.send(t, "http_trailers");
  rig.sendFrame(req.ReqID, 2, true, "");
  const auto got = visitor.get();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 201 Created\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: text/plain\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Injected"), std::string::npos) << got;
  EXPECT_EQ(got.find("Bad"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\nGrpc-Status: 0\r\n\r\n")) << got;
  // None of it reached the test's queue of the link.
  EXPECT_TRUE(rig.conn->pending().empty());
}

TEST(PublicHTTP, ErrorsBecomeGatewayAnswersWithTheAgentsText) {
  struct Case {
    const char* code;
    const char* status;
  };
  for (const Case c : {Case{"upstream_timeout", "HTTP/1.1 504 "}, Case{"local_unreachable", "HTTP/1.1 502 "},
                       Case{"body_too_large", "HTTP/1.1 502 "}}) {
    Rig rig;
    auto visitor = visit(rig.srv->publicAddress("web"), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto req = rig.readAs<protocol::HTTPRequest>("http_request");
    EXPECT_FALSE(req.HasBody);
    EXPECT_TRUE(req.Caps.empty());
    protocol::HTTPError e;
    e.Type = "http_error";
    e.ReqID = req.ReqID;
    e.Code = c.code;
    e.Message = "yerel servis zamaninda yanit vermedi";
    rig.send(e, "http_error");
    const auto got = visitor.get();
    EXPECT_TRUE(got.starts_with(c.status)) << c.code << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nyerel servis zamaninda yanit vermedi")) << got;
  }
}

TEST(PublicHTTP, WithoutAnAgentTheVisitorGets502) {
  Rig rig("");
  const auto got = visit(rig.srv->publicAddress("web"), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").get();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << got;
}

TEST(PublicHTTP, ALargeUploadArrivesWholeAndResponseCreditIsGrantedAsTheVisitorReads) {
  Rig rig;
  const std::size_t size = 3u << 20;
  std::string upload(size, 'u');
  for (std::size_t i = 0; i < size; i += 997) upload[i] = static_cast<char>('a' + i % 26);
  auto visitor = visit(rig.srv->publicAddress("web"), "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                          std::to_string(size) + "\r\nConnection: close\r\n\r\n" + upload);
  auto req = rig.readAs<protocol::HTTPRequest>("http_request");
  ASSERT_EQ(req.Caps, std::vector<std::string>{"body_credit"});
  std::string received;
  std::int64_t cost = 0;
  std::string keep;
  // Everything up to one frame short of the first window comes without a grant.
  while (cost <= (2 << 20) - (68 << 10)) {
    auto f = rig.readFrame(keep);
    ASSERT_TRUE(f);
    EXPECT_LE(f->payload.size(), 64u * 1024);
    received += base::asText(f->payload);
    cost += static_cast<std::int64_t>(f->payload.size()) + 4096;
  }
  protocol::WindowUpdate wu;
  wu.Type = "window_update";
  wu.ReqID = req.ReqID;
  wu.Increment = 4 << 20;
  rig.send(wu, "window_update");
  for (bool fin = false; !fin;) {
    auto f = rig.readFrame(keep);
    ASSERT_TRUE(f);
    received += base::asText(f->payload);
    fin = f->fin;
  }
  EXPECT_TRUE(received == upload);

  // A 4 MiB answer paced like the agent paces it: the first 2 MiB window, then
  // only what the stand-in grants back as the visitor reads.
  rig.respond(req.ReqID, 200, {{"Content-Length", {std::to_string(4 << 20)}}}, true);
  const std::string chunk(64 * 1024, 'r');
  for (std::uint32_t i = 0; i < 32; ++i) rig.sendFrame(req.ReqID, i, false, chunk);
  std::int64_t granted = 0;
  while (granted < (2 << 20)) {
    auto g = rig.readAs<protocol::WindowUpdate>("window_update");
    ASSERT_EQ(g.ReqID, req.ReqID);
    EXPECT_GE(g.Increment, 256 * 1024);
    granted += g.Increment;
  }
  EXPECT_EQ(granted, 2 << 20);
  for (std::uint32_t i = 32; i < 64; ++i) rig.sendFrame(req.ReqID, i, i == 63, chunk);
  const auto got = visitor.get();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::string(4 << 20, 'r')));
}

TEST(PublicHTTP, AVisitorLeavingMidAnswerCancelsTheRequest) {
  Rig rig(kHelloPlain);
  const int fd = dialTCP(rig.srv->publicAddress("web"));
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  auto req = rig.readAs<protocol::HTTPRequest>("http_request");
  EXPECT_TRUE(req.Caps.empty());  // no flow control on this link
  rig.respond(req.ReqID, 200, {}, true);
  rig.sendFrame(req.ReqID, 0, false, "part");
  char buf[256];
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  auto cancel = rig.readAs<protocol::Cancel>("cancel");
  EXPECT_EQ(cancel.ReqID, req.ReqID);
  EXPECT_FALSE(cancel.Reason.empty());
}

TEST(PublicHTTP, KeepAliveServesSeveralRequestsOnOneConnection) {
  Rig rig;
  const int fd = dialTCP(rig.srv->publicAddress("web"));
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    sendAll(fd, "GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
    auto req = rig.readAs<protocol::HTTPRequest>("http_request");
    rig.respond(req.ReqID, 200, {{"Content-Length", {"2"}}}, true);
    rig.sendFrame(req.ReqID, 0, true, "ok");
    std::string got;
    char buf[4096];
    while (!got.ends_with("\r\n\r\nok")) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  }
  ::close(fd);
}

// Visitors are served on several threads and the link on another: each
// visitor must get the answers to its own requests, in order.
TEST(PublicHTTP, ManyVisitorsAtOnceEachGetTheirOwnAnswers) {
  Rig rig;
  constexpr int kVisitors = 12, kRounds = 6;
  std::vector<std::future<std::string>> visitors;
  for (int v = 0; v < kVisitors; ++v) {
    visitors.push_back(std::async(std::launch::async, [&rig, v] {
      const int fd = dialTCP(rig.srv->publicAddress("web"));
      if (fd < 0) return std::string("connect failed");
      std::string problems;
      for (int r = 0; r < kRounds; ++r) {
        const std::string want = "v" + std::to_string(v) + "r" + std::to_string(r);
        sendAll(fd, "GET /" + want + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got;
        char buf[4096];
        while (!got.ends_with("\r\n\r\n" + want) && got.size() < 4096) {
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (!got.starts_with("HTTP/1.1 200 OK\r\n") || !got.ends_with("\r\n\r\n" + want)) problems += want + ": " + got + "\n";
      }
      ::close(fd);
      return problems;
    }));
  }
  // The agent answers each request with its own path.
  for (int i = 0; i < kVisitors * kRounds; ++i) {
    auto req = rig.readAs<protocol::HTTPRequest>("http_request");
    ASSERT_NE(req.ReqID, 0u);
    const std::string body = req.Path.substr(1);
    rig.respond(req.ReqID, 200, {{"Content-Length", {std::to_string(body.size())}}}, true);
    rig.sendFrame(req.ReqID, 0, true, body);
  }
  for (auto& v : visitors) EXPECT_EQ(v.get(), "");
}

TEST(PublicHTTP, StoppingWithVisitorsMidRequestEndsThemAll) {
  Rig rig;
  std::vector<std::future<std::string>> visitors;
  for (int i = 0; i < 6; ++i)
    visitors.push_back(visit(rig.srv->publicAddress("web"), "GET /never HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 6; ++i) (void)rig.readAs<protocol::HTTPRequest>("http_request");
  const auto started = std::chrono::steady_clock::now();
  rig.srv.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  for (auto& v : visitors) EXPECT_EQ(v.get(), "");  // closed without an answer
}

// curl speaking HTTP/2 with prior knowledge to the tunnel's public port;
// it prints the answer's head and body.
base::Result<fixtures::ChildProcess> curlH2(const Rig& rig, std::vector<std::string> args, const std::string& target) {
  args.insert(args.begin(), {"-sS", "-w", "\\n", "--http2-prior-knowledge", "-D", "-"});
  args.push_back("http://" + rig.srv->publicAddress("web") + target);
  return fixtures::ChildProcess::start({.program = "/usr/bin/curl", .args = std::move(args), .env = {}});
}

// Answers `req` with `head` and "pong" in two frames, and checks that curl
// printed a 200 with `field` among its header lines and the body.
void answerPong(Rig& rig, fixtures::ChildProcess& curl, std::uint64_t id, protocol::Header head,
                std::string_view field) {
  rig.respond(id, 200, std::move(head), true);
  rig.sendFrame(id, 0, false, "po");
  rig.sendFrame(id, 1, true, "ng");
  std::string out;
  while (auto line = curl.readLine(10s)) out += *line + "\n";
  EXPECT_TRUE(out.starts_with("HTTP/2 200")) << out;
  EXPECT_NE(out.find(field), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("pong\n")) << out;
  EXPECT_EQ(curl.wait(10s).value_or(-1), 0);
}

TEST(PublicHTTP, H2cWithPriorKnowledgeIsServed) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  Rig rig;
  auto curl = curlH2(rig, {"-X", "POST", "--data-binary", "ping"}, "/h2?q=1");
  ASSERT_TRUE(curl) << curl.error().text();
  auto req = rig.readAs<protocol::HTTPRequest>("http_request");
  EXPECT_EQ(req.HTTPMajor, 2);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/h2");
  EXPECT_EQ(req.Query, "q=1");
  EXPECT_EQ(req.Headers["Host"].size(), 1u);
  EXPECT_TRUE(req.HasBody);
  std::string body, keep;
  for (bool fin = false; !fin;) {
    auto f = rig.readFrame(keep);
    ASSERT_TRUE(f);
    body += base::asText(f->payload);
    fin = f->fin;
  }
  EXPECT_EQ(body, "ping");
  answerPong(rig, *curl, req.ReqID, {{"Content-Type", {"text/plain"}}, {"Connection", {"x"}}},
             "content-type: text/plain");
}

// A head carrying a gRPC status waits for the agent's next message, which
// tells whether it is the whole answer; a body that does follow still goes out.
TEST(PublicHTTP, AHeadWithAGrpcStatusKeepsTheBodyThatFollows) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  Rig rig;
  auto curl = curlH2(rig, {}, "/grpc");
  ASSERT_TRUE(curl) << curl.error().text();
  auto req = rig.readAs<protocol::HTTPRequest>("http_request");
  answerPong(rig, *curl, req.ReqID, {{"Content-Type", {"application/grpc"}}, {"Grpc-Status", {"0"}}}, "grpc-status: 0");
}

TEST(PublicListeners, RawTunnelsAreAnnouncedByTheAddressVisitorsUseWebTunnelsByTheirHostName) {
  service::Options o;
  o.handshake.ack.Tunnels = {{"web", {"web.localhost"}, "http://127.0.0.1:1"},
                             {"db", {"db.localhost"}, "tcp://127.0.0.1:5432"},
                             {"lan", {"lan.localhost"}, "subnet:10.0.0.0/24"},
                             {"dns", {"dns.localhost"}, "udp://127.0.0.1:53"}};
  auto srv = service::Server::start(std::move(o));
  ASSERT_TRUE(srv) << srv.error().text();
  auto agent = Client::dial({.hostPort = (*srv)->hostPort()});
  ASSERT_EQ(agent->status, 101);
  ASSERT_FALSE(agent->sendText(std::string(kHelloPlain)));
  auto m = agent->read(5s);
  ASSERT_TRUE(m);
  protocol::HelloAck ack;
  ASSERT_TRUE(base::json::decode(m->data, ack)) << m->data;
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& t : ack.Tunnels) names[t.ID] = t.Hostnames;
  const auto at = [&](const char* id) { return (*srv)->publicAddress(id); };
  EXPECT_EQ(names["web"], std::vector<std::string>{"web.localhost"});
  EXPECT_EQ(names["db"], std::vector<std::string>{"tcp://" + at("db")});
  EXPECT_EQ(names["lan"], std::vector<std::string>{"tcp://" + at("lan")});
  EXPECT_EQ(names["dns"], std::vector<std::string>{"udp://" + at("dns")});
}

}  // namespace
