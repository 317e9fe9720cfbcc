// Requests that meet their local service on the origin lanes or the link's
// own thread, against a real nginx: small exchanges stay on the link's
// thread, large ones run on the lanes, request bodies cross from the link's
// thread into them, and every answer arrives whole and in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/client_session.hpp"
#include "fixtures/nginx.hpp"
#include "protocol/frame.hpp"
#include "tunnels/lane_choice.hpp"
#include "tunnels/origin_lanes.hpp"

namespace agent::tunnels {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// What one request got back, gathered from any thread.
struct answer {
  int status = 0;
  std::string body;
  std::uint32_t nextSeq = 0;
  bool seqInOrder = true;
  bool done = false;
};

class lockedWriter : public session::writerPort {
 public:
  asio::awaitable<base::Result<void>> write(base::Context, session::msgKind kind, base::Bytes data, base::Duration,
                                            bool) override {
    std::lock_guard lock(mu_);
    if (kind == session::msgKind::Binary) {
      auto f = protocol::DecodeBodyFrame(data);
      if (!f) co_return base::fail(f.error());
      auto& a = answers[f->id];
      a.seqInOrder = a.seqInOrder && f->seq == a.nextSeq;
      ++a.nextSeq;
      a.body.append(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
      if (f->fin) a.done = true;
      co_return base::Result<void>();
    }
    auto msg = json::parse(std::string(data.begin(), data.end())).as_object();
    const auto type = msg.at("type").as_string();
    if (type == "http_response") {
      auto& a = answers[msg.at("req_id").to_number<std::uint64_t>()];
      a.status = static_cast<int>(msg.at("status").as_int64());
      if (!msg.at("has_body").as_bool()) a.done = true;
    } else if (type == "http_error") {
      errors.push_back(json::serialize(msg));
    }
    co_return base::Result<void>();
  }
  void close(base::Error) override {}

  std::size_t finished() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [id, a] : answers) n += a.done ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::map<std::uint64_t, answer> answers;
  std::vector<std::string> errors;
};

// A loopback HTTP/1.1 origin on a thread of its own. It answers nothing until
// `hold` requests are in, so that each of them has a connection of its own;
// then it answers every request with a small keep-alive answer, and counts
// the connections the client closed.
class holdingOrigin {
 public:
  explicit holdingOrigin(int hold) : hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 4096) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~holdingOrigin() {
    stop_ = true;
    thread_.join();
    for (const auto& c : conns_) ::close(c.fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int closedByClient() const { return closed_.load(); }

 private:
  struct conn {
    int fd;
    std::string in;
    std::size_t bodyLeft = 0;
    int unanswered = 0;
  };

  static std::size_t bodyLength(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const auto at = head.find("content-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
  }

  void run() {
    int seen = 0;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns_.push_back({fd, {}});
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto& c = conns_[i - 1];
        char buf[4096];
        const auto n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          ++closed_;
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        // A request is in once its head and its body are: answered earlier,
        // the client could not reuse the connection.
        for (;;) {
          if (c.bodyLeft > 0) {
            const auto take = std::min(c.bodyLeft, c.in.size());
            c.in.erase(0, take);
            c.bodyLeft -= take;
            if (c.bodyLeft > 0) break;
          } else {
            const auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) break;
            c.bodyLeft = bodyLength(c.in.substr(0, end));
            c.in.erase(0, end + 4);
            if (c.bodyLeft > 0) continue;
          }
          ++c.unanswered;
          ++seen;
        }
      }
      std::erase_if(conns_, [](const conn& c) { return c.fd < 0; });
      if (seen < hold_) continue;
      for (auto& c : conns_) {
        for (; c.unanswered > 0; --c.unanswered) {
          constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)::send(c.fd, ok.data(), ok.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  const int hold_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

TEST(OriginLanes, LargeExchangesRunOnTheLanesSmallOnesOnTheLinkAndEveryAnswerArrivesWhole) {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr std::uint64_t kSmall = 1024, kLarge = 300 * 1024;
  auto nginx = fixtures::Nginx::start({.files = {{"small", kSmall}, {"large", kLarge}}});
  ASSERT_TRUE(nginx) << nginx.error().text();

  asio::io_context io;
  auto lanes = std::make_shared<originLanes>(2, Timings{});
  auto writer = std::make_shared<lockedWriter>();
  Timings timings;
  std::mutex callMu;
  std::map<std::string, std::set<std::thread::id>> callThreads;  // by method and path

  core::sessionConfig cfg;
  cfg.ex = io.get_executor();
  cfg.writer = writer;
  cfg.localURL = nginx->httpURL();
  cfg.timings = &timings;
  cfg.qapp = std::make_shared<qappTable>();
  cfg.originProto = "auto";
  cfg.lanes = lanes;
  cfg.onRequest = [&](const std::string& method, const std::string& path, int, base::Duration) {
    std::lock_guard lock(callMu);
    callThreads[method + " " + path].insert(std::this_thread::get_id());
  };
  auto cs = std::make_shared<core::clientSession>(std::move(cfg));

  const std::string upload(200 * 1024, 'u');
  std::map<std::uint64_t, std::string> expected;
  std::uint64_t id = 0;
  auto get = [&](const std::string& tunnel, bool large) {
    protocol::HTTPRequest r;
    r.Type = "http_request";
    r.ReqID = ++id;
    r.TunnelID = tunnel;
    r.Method = "GET";
    r.Path = large ? "/files/large" : "/files/small";
    cs->http().handleRequest(base::Context::background(), r);
    expected[r.ReqID] = fixtures::Nginx::expectedContent(large ? kLarge : kSmall);
  };
  // An upload whose body arrives from the link's thread in several frames.
  auto post = [&](const std::string& tunnel) {
    protocol::HTTPRequest r;
    r.Type = "http_request";
    r.ReqID = ++id;
    r.TunnelID = tunnel;
    r.Method = "POST";
    r.Path = "/upload";
    r.HasBody = true;
    r.ContentLength = static_cast<std::int64_t>(upload.size());
    r.Caps = {"body_credit"};  // the grant is counted on both threads
    cs->http().handleRequest(base::Context::background(), r);
    constexpr std::size_t kPiece = 50 * 1024;
    for (std::size_t at = 0; at < upload.size(); at += kPiece) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(upload.data() + at);
      cs->http().routeBody(protocol::FrameRequestBody, r.ReqID, static_cast<std::uint32_t>(at / kPiece),
                           at + kPiece >= upload.size(), base::ByteView(p, std::min(kPiece, upload.size() - at)));
    }
    expected[r.ReqID] = "ok\n";
  };
  auto finish = [&] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (writer->finished() < expected.size() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_one_for(5ms);
    }
    ASSERT_EQ(writer->finished(), expected.size()) << (writer->errors.empty() ? "" : writer->errors.front());
  };
  auto threadsOf = [&](const std::string& call) {
    std::lock_guard lock(callMu);
    auto seen = std::move(callThreads[call]);
    callThreads.erase(call);
    return seen;
  };
  const auto linkThread = std::this_thread::get_id();

  // A tunnel of small answers stays on the link's thread; a large upload goes
  // to a lane from the start.
  for (int i = 0; i < 6; ++i) get("t1", false);
  for (int i = 0; i < 4; ++i) post("t2");
  ASSERT_NO_FATAL_FAILURE(finish());
  EXPECT_EQ(threadsOf("GET /files/small"), std::set{linkThread});
  auto uploads = threadsOf("POST /upload");
  EXPECT_EQ(uploads.size(), 2u) << "uploads are spread over both lanes";
  EXPECT_FALSE(uploads.contains(linkThread));

  // Once one of its answers was large, the tunnel's requests go to the lanes.
  get("t1", true);
  ASSERT_NO_FATAL_FAILURE(finish());
  EXPECT_EQ(threadsOf("GET /files/large"), std::set{linkThread});
  for (int i = 0; i < 12; ++i) get("t1", i % 2 == 1);
  ASSERT_NO_FATAL_FAILURE(finish());
  auto later = threadsOf("GET /files/small");
  later.merge(threadsOf("GET /files/large"));
  EXPECT_EQ(later.size(), 2u) << "requests are spread over both lanes";
  EXPECT_FALSE(later.contains(linkThread));

  EXPECT_TRUE(writer->errors.empty());
  for (const auto& [rid, body] : expected) {
    const auto& a = writer->answers[rid];
    EXPECT_EQ(a.status, 200) << "request " << rid;
    EXPECT_TRUE(a.seqInOrder) << "request " << rid;
    EXPECT_TRUE(a.body == body) << "request " << rid << " got " << a.body.size() << " bytes";
  }

  // Finished requests leave the table; the session ends before its lanes.
  const auto settle = std::chrono::steady_clock::now() + 5s;
  while (cs->http().inflightCount() > 0 && std::chrono::steady_clock::now() < settle) {
    io.restart();
    io.run_one_for(5ms);
  }
  EXPECT_EQ(cs->http().inflightCount(), 0u);
  cs->closeAll();
  lanes->stop();
}

// The idle limits are the agent's, not a lane's: however the requests spread
// over the lanes and the link's thread, at most 64 connections to one origin
// and 128 in all stay.
TEST(OriginLanes, IdleConnectionsAreCappedForTheAgentNotPerLane) {
  struct Case {
    const char* name;
    int origins;
    int perOrigin;  // requests at once to each
    int kept;
    bool upload;  // a large request body sends the request to a lane
  };
  const std::vector<Case> cases = {
      {"per origin", 1, 80, 64, false},
      {"in all", 3, 50, 128, false},
      {"per origin, on the lanes", 1, 80, 64, true},
      {"in all, lanes and link", 3, 50, 128, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int total = c.origins * c.perOrigin;
    std::vector<std::unique_ptr<holdingOrigin>> origins;
    std::vector<protocol::TunnelSpec> tunnels;
    for (int i = 0; i < c.origins; ++i) {
      origins.push_back(std::make_unique<holdingOrigin>(c.perOrigin));
      tunnels.push_back({"t" + std::to_string(i), {}, origins.back()->url()});
    }
    asio::io_context io;
    auto lanes = std::make_shared<originLanes>(2, Timings{});
    auto writer = std::make_shared<lockedWriter>();
    Timings timings;
    core::sessionConfig cfg;
    cfg.ex = io.get_executor();
    cfg.writer = writer;
    cfg.timings = &timings;
    cfg.qapp = std::make_shared<qappTable>();
    cfg.originProto = "auto";
    cfg.lanes = lanes;
    auto cs = std::make_shared<core::clientSession>(std::move(cfg));
    cs->SetTargets(tunnels);

    const std::string body(largeBodyBytes + 1, 'b');
    std::uint64_t id = 0;
    for (int i = 0; i < c.origins; ++i) {
      for (int r = 0; r < c.perOrigin; ++r) {
        protocol::HTTPRequest req;
        req.Type = "http_request";
        req.ReqID = ++id;
        req.TunnelID = "t" + std::to_string(i);
        req.Method = "GET";
        req.Path = "/";
        // In the mixed case the middle origin's requests go to the lanes.
        const bool upload = c.upload && (c.origins == 1 || i == 1);
        if (upload) {
          req.Method = "POST";
          req.HasBody = true;
          req.ContentLength = static_cast<std::int64_t>(body.size());
        }
        cs->http().handleRequest(base::Context::background(), req);
        if (upload) {
          const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
          cs->http().routeBody(protocol::FrameRequestBody, req.ReqID, 0, true, base::ByteView(p, body.size()));
        }
      }
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (writer->finished() < id && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_one_for(5ms);
    }
    ASSERT_EQ(writer->finished(), id) << (writer->errors.empty() ? "" : writer->errors.front());
    auto open = [&] {
      int n = 0;
      for (const auto& o : origins) n += o->accepted() - o->closedByClient();
      return n;
    };
    int accepted = 0;
    for (const auto& o : origins) accepted += o->accepted();
    EXPECT_EQ(accepted, total) << "each request had a connection of its own";
    const auto settle = std::chrono::steady_clock::now() + 5s;
    while (open() > c.kept && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(open(), c.kept);
    cs->closeAll();
    lanes->stop();
  }
}

}  // namespace
}  // namespace agent::tunnels
