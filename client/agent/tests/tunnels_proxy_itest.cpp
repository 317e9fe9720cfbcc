// Proxied HTTP requests end to end: the stand-in service sends "http_request"
// and body frames over a real link, the agent calls a loopback HTTP/1.1
// origin and the answer comes back as the service would see it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "core_itest_util.hpp"

namespace agent::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// A tiny HTTP/1.1 origin: "/echo" answers with the request body, "/big"
// with 3 MiB; each connection serves requests until the peer closes.
class loopbackOrigin {
 public:
  loopbackOrigin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~loopbackOrigin() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      // A blocked accept does not notice the acceptor closing; a connection wakes it.
      tcp::socket wake(io_);
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
    acceptor_.close(ec);
    std::lock_guard lock(mu_);
    for (auto& s : conns_) s->close(ec);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      conns_.push_back(sock);
      workers_.emplace_back([this, sock] { serve(*sock); });
    }
  }

  void serve(tcp::socket& sock) {
    asio::streambuf in;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t headLen = asio::read_until(sock, in, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + headLen);
      in.consume(headLen);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      if (in.size() < length) asio::read(sock, in, asio::transfer_exactly(length - in.size()), ec);
      if (ec) return;
      std::string body(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
      in.consume(length);
      if (head.starts_with("GET /big ")) body.assign(3 << 20, 'b');
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(sock, asio::buffer(answer), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> conns_;
  std::vector<std::thread> workers_;
  std::vector<std::string> heads_;
};

linked connect(Options o) {
  o.ServerPinned = true;
  o.timings = fastTimings();
  return connectAgent(std::move(o));
}

json::object httpRequest(std::uint64_t id, std::string tunnel, std::string method, std::string path,
                         std::string query = {}) {
  return {{"type", "http_request"}, {"req_id", id},        {"tunnel_id", std::move(tunnel)},
          {"method", std::move(method)}, {"path", std::move(path)}, {"query", std::move(query)},
          {"headers", json::object{}},   {"has_body", false},       {"remote_addr", "203.0.113.9:5555"}};
}

// Body frames of one response until the final one; their payloads joined.
std::string collectBody(service::Connection& conn, std::uint64_t id) {
  std::string body;
  for (;;) {
    auto f = conn.nextFrame(5000ms);
    if (!f) {
      ADD_FAILURE() << f.error().text();
      return body;
    }
    EXPECT_EQ(f->kind, protocol::FrameResponseBody);
    EXPECT_EQ(f->id, id);
    body.append(f->payload.begin(), f->payload.end());
    if (f->fin) return body;
  }
}

TEST(ProxyEndToEnd, ARequestBodyGoesToTheOriginAndItsAnswerComesBack) {
  loopbackOrigin origin;
  std::mutex mu;
  std::vector<std::pair<std::string, int>> calls;
  Options o;
  o.LocalURL = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  o.OnRequest = [&](const std::string&, const std::string& path, int status, base::Duration) {
    std::lock_guard lock(mu);
    calls.emplace_back(path, status);
  };
  auto l = connect(std::move(o));
  ASSERT_TRUE(l.conn);

  auto req = httpRequest(11, "none", "POST", "/echo", "x=1");
  req["has_body"] = true;
  req["content_length"] = 11;
  req["caps"] = json::array{"body_credit"};
  req["headers"] = json::object{{"X-Trace", json::array{"abc"}}, {"Host", json::array{"evil.example"}}};
  ASSERT_TRUE(l.conn->sendJSON(req));
  ASSERT_TRUE(l.conn->sendFrame(protocol::FrameRequestBody, 11, 0, false, base::asBytes("hello ")));
  ASSERT_TRUE(l.conn->sendFrame(protocol::FrameRequestBody, 11, 1, true, base::asBytes("world")));

  auto head = l.conn->nextOfType("http_response", 5000ms);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->at("status").as_int64(), 200);
  EXPECT_TRUE(head->at("has_body").as_bool());
  EXPECT_EQ(collectBody(*l.conn, 11), "hello world");

  auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("POST /echo?x=1 HTTP/1.1\r\n")) << heads[0];
  const std::string hostLine = "\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n";
  EXPECT_NE(heads[0].find(hostLine), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nX-Trace: abc\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("evil.example"), std::string::npos) << heads[0];
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, int>{"/echo", 200}));
}

TEST(ProxyEndToEnd, ResponseFramesWaitForTheServicesCredit) {
  loopbackOrigin origin;
  Options o;
  o.LocalURL = "http://127.0.0.1:" + std::to_string(origin.port());
  auto l = connect(std::move(o));
  ASSERT_TRUE(l.conn);

  ASSERT_TRUE(l.conn->sendJSON(httpRequest(5, "none", "GET", "/big")));
  auto head = l.conn->nextOfType("http_response", 5000ms);
  ASSERT_TRUE(head) << head.error().text();
  // Frames flow until the 2 MiB window is used up, then stop until the
  // service grants credit.
  std::size_t first = 0;
  while (auto f = l.conn->nextFrame(300ms)) {
    ASSERT_FALSE(f->fin);
    first += f->payload.size();
  }
  EXPECT_LE(first, 2u << 20);
  EXPECT_GT(first, (2u << 20) - (64u << 10));
  const auto missing = static_cast<std::int64_t>((3u << 20) - first);
  ASSERT_TRUE(l.conn->sendJSON({{"type", "window_update"}, {"req_id", 5}, {"increment", missing}}));
  EXPECT_EQ(first + collectBody(*l.conn, 5).size(), 3u << 20);
}

TEST(ProxyEndToEnd, GuardedTargetsAndUnexpectedFramesAreRefused) {
  Options o;
  auto l = connect(std::move(o));
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(l.conn->sendConfigUpdate({{"ssh", {"ssh.example"}, "http://127.0.0.1:22"},
                                        {"meta", {"meta.example"}, "http://169.254.169.254"}}));
  ASSERT_TRUE(l.agent->awaitLog("tunel yapilandirmasi guncellendi"));

  ASSERT_TRUE(l.conn->sendJSON(httpRequest(1, "ssh", "GET", "/")));
  auto refused = l.conn->nextOfType("http_error", 5000ms);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->at("req_id").as_int64(), 1);
  EXPECT_EQ(refused->at("code").as_string(), "local_unreachable");
  EXPECT_NE(std::string(refused->at("message").as_string()).find("port korumasi"), std::string::npos)
      << refused->at("message");

  ASSERT_TRUE(l.conn->sendJSON(httpRequest(2, "meta", "GET", "/latest/meta-data")));
  auto blocked = l.conn->nextOfType("http_error", 5000ms);
  ASSERT_TRUE(blocked) << blocked.error().text();
  EXPECT_EQ(blocked->at("message").as_string(), "SSRF korumasi: hedef adres engellendi");

  ASSERT_TRUE(l.conn->sendFrame(protocol::FrameResponseBody, 3, 0, true, base::asBytes("x")));
  EXPECT_TRUE(l.agent->awaitLog("sunucudan beklenmeyen cerceve tipi"));
  ASSERT_TRUE(l.conn->ping());
  EXPECT_TRUE(l.conn->nextOfType("pong", 5000ms));
}

// The origin clients take their limits from the agent's Timings: an origin
// that takes the request and never answers runs into the shrunk head limit.
TEST(ProxyEndToEnd, AnOriginThatNeverAnswersRunsIntoTheAgentsHeadLimit) {
  asio::io_context io;
  // Listening but never accepting: the kernel completes the connection and
  // takes the request, and nothing ever answers it.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto o = pinnedOptions();
  o.timings.OriginHTTP1.ResponseHeader = 300ms;
  auto l = connectAgent(std::move(o));
  ASSERT_TRUE(l.conn);
  const std::string target = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  ASSERT_TRUE(l.conn->sendConfigUpdate({{"web", {"web.example"}, target}}));
  ASSERT_TRUE(l.agent->awaitLog("tunel yapilandirmasi guncellendi"));

  ASSERT_TRUE(l.conn->sendJSON(httpRequest(1, "web", "GET", "/")));
  auto answer = l.conn->nextOfType("http_error", 5000ms);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->at("req_id").as_int64(), 1);
  EXPECT_EQ(answer->at("code").as_string(), "upstream_timeout");
}

}  // namespace
}  // namespace agent::testing
