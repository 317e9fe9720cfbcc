// One request and one reply against peers started by the test: what is
// sent, how replies and refusals read, and that every stuck or hostile peer
// ends within its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "localctl/client.hpp"
#include "localctl/errors.hpp"
#include "localctl/reply_decoder.hpp"
#include "run_coro.hpp"
#include "socket_dir_test.hpp"

namespace localctl::testing {
namespace {

using Clock = std::chrono::steady_clock;

class CtlCallTest : public SocketDirTest {
 protected:
  std::string socketPath() const { return path("ctl.sock"); }

  std::unique_ptr<CtlPeer> startPeer(PeerScript script) {
    return SocketDirTest::startPeer(socketPath(), std::move(script));
  }

  Reply call(Request request, Timings timings = kShortTimings) {
    return runToEnd(Call(Endpoint{socketPath(), false}, std::move(request), timings));
  }
};

TEST_F(CtlCallTest, SendsOneJSONLineAndReadsTheReply) {
  auto peer = startPeer({.chunks = {R"({"ok":true,"local":"127.0.0.1:4001","future_key":[1,{"a":2}]})"}});
  ShareSpec spec{.Port = 3000, .To = {{"device", "d1"}}};
  auto open = call({.Op = "access_open", .Target = "nas", .Local = "127.0.0.1:0"});
  ASSERT_FALSE(open.err) << open.err->text();
  EXPECT_TRUE(open.response.Ok);
  EXPECT_EQ(open.response.Local, "127.0.0.1:4001");
  auto create = call({.Op = "share_create", .Share = spec});
  ASSERT_FALSE(create.err) << create.err->text();
  EXPECT_EQ(peer->requests(), (std::vector<std::string>{
                                  R"({"op":"access_open","target":"nas","local":"127.0.0.1:0"})",
                                  R"({"op":"share_create","share":{"port":3000,"to":[{"type":"device","id":"d1"}]}})",
                              }));
}

TEST_F(CtlCallTest, ARefusalKeepsThePeersReplyBesideTheError) {
  const struct {
    std::string reply;
    std::string error;
    bool denied;
    bool unsupported;
  } cases[] = {
      {R"({"ok":false})", "", false, false},
      {R"({"ok":false,"error":"paylasim bulunamadi: web","shares":[{"id":"s1","name":"web"}]})",
       "paylasim bulunamadi: web", false, false},
      {R"({"ok":false,"error":"bu kullanici yetkili degil","code":"denied"})",
       "erisim reddedildi: bu kullanici yetkili degil", true, false},
      {R"({"ok":false,"code":"denied"})", "erisim reddedildi: ", true, false},
      {R"({"ok":false,"error":"bilinmeyen islem: net_up"})", "bilinmeyen islem: net_up", false, true},
      {R"({"ok":false,"error":"erisim reddedildi","code":"other"})", "erisim reddedildi", false, false},
  };
  for (const auto& c : cases) {
    auto peer = startPeer({.chunks = {c.reply}});
    auto r = call({.Op = "share_delete", .ShareID = "web"});
    ASSERT_TRUE(r.err) << c.reply;
    EXPECT_EQ(r.err->text(), c.error);
    EXPECT_EQ(r.err->is(ErrDenied), c.denied) << c.reply;
    EXPECT_EQ(IsUnsupported(r.err), c.unsupported) << c.reply;
    EXPECT_FALSE(r.response.Ok);
    if (c.reply.find("shares") != std::string::npos) {
      ASSERT_EQ(r.response.Shares.size(), 1u);
      EXPECT_EQ(r.response.Shares[0].Name, "web");
    }
  }
  EXPECT_FALSE(IsUnsupported(std::nullopt));
}

TEST_F(CtlCallTest, StopsReadingAtTheEndOfTheReply) {
  // The peer neither closes nor stops talking: the reply is used at once and
  // the connection closed, long before the deadline.
  auto peer = startPeer({.chunks = {R"({"ok":true,"pid":7} trailing {"ok":false})"}, .holdOpen = true});
  const auto start = Clock::now();
  auto r = call({.Op = "status"}, Timings{.exchange = 5s});
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.response.PID, 7);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(CtlCallTest, ClosesTheConnectionOnEveryWayOut) {
  for (std::string reply : {R"({"ok":true})", R"({"ok":false,"error":"x"})", R"({"ok":"no"})", "nonsense"}) {
    auto peer = startPeer({.chunks = {reply}, .holdOpen = true});
    (void)call({.Op = "status"}, Timings{.exchange = 5s});
    const auto until = Clock::now() + 2s;
    while (peer->closedByClient() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer->closedByClient(), 1) << reply;
  }
}

TEST_F(CtlCallTest, AStuckPeerEndsAtTheDeadlineOfItsOperation) {
  const struct {
    std::string_view name;
    PeerScript script;
    std::string op;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"silent", {.holdOpen = true}, "status", kShortTimings.exchange},
      {"half a reply", {.chunks = {R"({"ok":tr)"}, .holdOpen = true}, "net_status", kShortTimings.exchange},
      {"a byte at a time past the deadline",
       {.chunks = {"{", "\"", "o", "k", "\"", ":", "t", "r", "u", "e", "}"}, .gap = 60ms, .holdOpen = true},
       "share_list",
       kShortTimings.exchange},
      {"silent on a network change", {.holdOpen = true}, "net_up", kShortTimings.slowExchange},
  };
  for (const auto& c : cases) {
    auto peer = startPeer(c.script);
    const auto start = Clock::now();
    auto r = call({.Op = c.op});
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err->text(), "read unix " + socketPath() + ": i/o timeout") << c.name;
    EXPECT_EQ(r.response, Response{}) << c.name;
    EXPECT_GE(took, c.deadline) << c.name;
    EXPECT_LT(took, c.deadline + 500ms) << c.name;
  }
}

TEST_F(CtlCallTest, TheSlowOperationsWaitLonger) {
  for (std::string op : {"net_up", "net_down", "access_open", "share_create", "share_delete"}) {
    auto peer = startPeer({.chunks = {R"({"ok":true})"}, .gap = kShortTimings.exchange + 200ms});
    auto r = call({.Op = op});
    EXPECT_FALSE(r.err) << op << ": " << r.err->text();
  }
  for (std::string op : {"status", "net_status", "share_list", "access_close", "net_paths"}) {
    auto peer = startPeer({.chunks = {R"({"ok":true})"}, .gap = kShortTimings.exchange + 200ms});
    auto r = call({.Op = op});
    EXPECT_TRUE(r.err) << op;
  }
}

TEST_F(CtlCallTest, BadRepliesFailTheCallWithAnEmptyResponse) {
  const std::string huge = R"({"ok":true,"error":")" + std::string(kMaxReplySize + 1024, 'a') + R"("})";
  const struct {
    std::string_view name;
    PeerScript script;
    std::string error;
  } cases[] = {
      {"oversized", {.chunks = {huge}, .holdOpen = true}, "kontrol soketi yaniti 4194304 bayttan buyuk"},
      {"not JSON", {.chunks = {"hello\n"}}, "invalid character 'h' at offset 0 (syntax error)"},
      {"wrong types",
       {.chunks = {R"({"ok":true,"pid":"7"})"}},
       "json: cannot unmarshal string into Go struct field Response.pid of type int64"},
      {"closed at once", {}, "EOF"},
      {"closed inside the value", {.chunks = {R"({"ok":true,)"}}, "unexpected end of JSON input"},
  };
  // Each error is the reply's own, not the exchange's time-out: no case waits
  // for the deadline (a clock check here only measured the machine's load).
  for (const auto& c : cases) {
    auto peer = startPeer(c.script);
    auto r = call({.Op = "status"});
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err->text(), c.error) << c.name;
    EXPECT_EQ(r.response, Response{}) << c.name;
  }
}

TEST_F(CtlCallTest, ConnectFailuresArePlatformErrors) {
  auto missing = call({.Op = "status"});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->text(), "dial unix " + socketPath() + ": connect: no such file or directory");

  ASSERT_TRUE(makeStaleSocket(socketPath()));
  auto stale = call({.Op = "status"});
  ASSERT_TRUE(stale.err);
  EXPECT_EQ(stale.err->text(), "dial unix " + socketPath() + ": connect: connection refused");
  EXPECT_FALSE(stale.err->is(ErrDenied));

  const std::string longPath = "/tmp/" + std::string(200, 'x');
  auto tooLong = runToEnd(Call(Endpoint{longPath, false}, Request{.Op = "status"}, kShortTimings));
  ASSERT_TRUE(tooLong.err);
  EXPECT_EQ(tooLong.err->text(), "dial unix " + longPath + ": connect: file name too long");
}

}  // namespace
}  // namespace localctl::testing
