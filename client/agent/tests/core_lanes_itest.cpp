// Requests that meet their local service on the origin lanes, against a real
// nginx: the exchanges run on the lanes' threads, not the link's, request
// bodies cross from the link's thread into them, and every answer arrives
// whole and in order.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/client_session.hpp"
#include "core/origin_lanes.hpp"
#include "fixtures/nginx.hpp"
#include "protocol/frame.hpp"

namespace agent::core {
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

class lockedWriter : public writerPort {
 public:
  asio::awaitable<base::Result<void>> write(base::Context, msgKind kind, base::Bytes data, base::Duration,
                                            bool) override {
    std::lock_guard lock(mu_);
    if (kind == msgKind::Binary) {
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

TEST(OriginLanes, RequestsRunOnTheLanesAndEveryAnswerArrivesWhole) {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr std::uint64_t kSmall = 1024, kLarge = 300 * 1024;
  auto nginx = fixtures::Nginx::start({.files = {{"small", kSmall}, {"large", kLarge}}});
  ASSERT_TRUE(nginx) << nginx.error().text();

  asio::io_context io;
  auto lanes = std::make_shared<originLanes>(2, Timings{});
  auto writer = std::make_shared<lockedWriter>();
  Timings timings;
  std::mutex callMu;
  std::set<std::thread::id> callThreads;

  sessionConfig cfg;
  cfg.ex = io.get_executor();
  cfg.writer = writer;
  cfg.localURL = nginx->httpURL();
  cfg.timings = &timings;
  cfg.qapp = std::make_shared<qappTable>();
  cfg.originProto = "auto";
  cfg.lanes = lanes;
  cfg.onRequest = [&](const std::string&, const std::string&, int, base::Duration) {
    std::lock_guard lock(callMu);
    callThreads.insert(std::this_thread::get_id());
  };
  auto cs = std::make_shared<clientSession>(std::move(cfg));

  // GETs of a small and a many-frame file, and uploads whose bodies arrive
  // from the link's thread in several frames.
  const std::string upload(200 * 1024, 'u');
  std::map<std::uint64_t, std::string> expected;
  std::uint64_t id = 0;
  for (int i = 0; i < 24; ++i) {
    protocol::HTTPRequest r;
    r.Type = "http_request";
    r.ReqID = ++id;
    r.TunnelID = "t1";
    if (i % 3 == 2) {
      r.Method = "POST";
      r.Path = "/upload";
      r.HasBody = true;
      r.ContentLength = static_cast<std::int64_t>(upload.size());
      cs->http().handleRequest(base::Context::background(), r);
      constexpr std::size_t kPiece = 50 * 1024;
      for (std::size_t at = 0; at < upload.size(); at += kPiece) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(upload.data() + at);
        cs->http().routeBody(protocol::FrameRequestBody, r.ReqID, static_cast<std::uint32_t>(at / kPiece),
                             at + kPiece >= upload.size(), base::ByteView(p, std::min(kPiece, upload.size() - at)));
      }
      expected[r.ReqID] = "ok\n";
    } else {
      const bool large = i % 3 == 1;
      r.Method = "GET";
      r.Path = large ? "/files/large" : "/files/small";
      cs->http().handleRequest(base::Context::background(), r);
      expected[r.ReqID] = fixtures::Nginx::expectedContent(large ? kLarge : kSmall);
    }
  }

  const auto end = std::chrono::steady_clock::now() + 20s;
  while (writer->finished() < expected.size() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_one_for(5ms);
  }
  ASSERT_EQ(writer->finished(), expected.size()) << (writer->errors.empty() ? "" : writer->errors.front());
  EXPECT_TRUE(writer->errors.empty());
  for (const auto& [rid, body] : expected) {
    const auto& a = writer->answers[rid];
    EXPECT_EQ(a.status, 200) << "request " << rid;
    EXPECT_TRUE(a.seqInOrder) << "request " << rid;
    EXPECT_TRUE(a.body == body) << "request " << rid << " got " << a.body.size() << " bytes";
  }
  {
    std::lock_guard lock(callMu);
    EXPECT_EQ(callThreads.size(), 2u) << "requests are spread over both lanes";
    EXPECT_FALSE(callThreads.contains(std::this_thread::get_id())) << "no exchange runs on the link's thread";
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

}  // namespace
}  // namespace agent::core
