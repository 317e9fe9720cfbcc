#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/client_session.hpp"
#include "io_test_util.hpp"
#include "protocol/terminal.hpp"
#include "protocol/window_update.hpp"

namespace agent::core {
namespace {

namespace asio = boost::asio;

struct written {
  session::msgKind kind;
  std::string data;
  base::Duration timeout;
  bool urgent;
};

class recordingWriter : public session::writerPort {
 public:
  asio::awaitable<base::Result<void>> write(base::Context, session::msgKind kind, base::Bytes data, base::Duration timeout,
                                            bool urgent) override {
    if (err) co_return base::fail(*err);
    out.push_back({kind, std::string(data.begin(), data.end()), timeout, urgent});
    co_return base::Result<void>();
  }
  void close(base::Error e) override {
    if (!err) err = std::move(e);
  }
  std::vector<written> out;
  std::optional<base::Error> err;
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    sessionConfig cfg;
    cfg.ex = io.get_executor();
    cfg.writer = writer;
    cfg.localURL = "http://127.0.0.1:8080/";
    cfg.log = base::Logger::discard();
    cfg.timings = &timings;
    cfg.qapp = std::make_shared<tunnels::qappTable>();
    cs = std::make_shared<clientSession>(std::move(cfg));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return iotest::runToEnd(io, std::move(op));
  }

  asio::io_context io;
  Timings timings;
  std::shared_ptr<recordingWriter> writer = std::make_shared<recordingWriter>();
  std::shared_ptr<clientSession> cs;
};

TEST_F(SessionTest, SendFrameBuildsTheHeaderAndUsesTheFrameTimeout) {
  ASSERT_TRUE(run(cs->sender().sendFrame(base::Context(), protocol::FrameResponseBody, 1, 2, true, {})));
  ASSERT_EQ(writer->out.size(), 1u);
  const auto& w = writer->out[0];
  EXPECT_EQ(w.kind, session::msgKind::Binary);
  EXPECT_EQ(w.data, std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0\x02\x01", 14));
  EXPECT_EQ(w.timeout, timings.SendFrame);
  EXPECT_FALSE(w.urgent);
}

TEST_F(SessionTest, OnlyPongAndWindowUpdateTakeTheUrgentLane) {
  protocol::WindowUpdate wu{"window_update", 3, 100};
  ASSERT_TRUE(run(cs->sender().sendControl(base::Context(), wu, "window_update")));
  protocol::Pong pong;
  pong.Type = "pong";
  ASSERT_TRUE(run(cs->sender().sendControl(base::Context(), pong, "pong")));
  protocol::TerminalExit te{"terminal_exit", "s", 1, "x"};
  ASSERT_TRUE(run(cs->sender().sendControl(base::Context(), te, "terminal_exit")));
  ASSERT_EQ(writer->out.size(), 3u);
  EXPECT_TRUE(writer->out[0].urgent);
  EXPECT_TRUE(writer->out[1].urgent);
  EXPECT_FALSE(writer->out[2].urgent);
  EXPECT_EQ(writer->out[2].kind, session::msgKind::Text);
  EXPECT_EQ(writer->out[2].timeout, timings.SendText);
  EXPECT_EQ(writer->out[0].data, R"({"type":"window_update","req_id":3,"increment":100})");
}

TEST_F(SessionTest, AMessageOfAnotherTypeIsNotSent) {
  protocol::TerminalExit te{"terminal_exit", "s", 1, "x"};
  EXPECT_FALSE(run(cs->sender().sendControl(base::Context(), te, "screen_error")));
  EXPECT_TRUE(writer->out.empty());
}

TEST_F(SessionTest, AfterCloseAllEverySendFails) {
  cs->closeAll();
  auto r = run(cs->sender().sendBinary(base::Context(), base::Bytes{1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sunucu baglantisi kapandi");
}

// Keeps each group of writeGroupView apart, as the link's writer would queue it.
class groupWriter : public recordingWriter {
 public:
  asio::awaitable<base::Result<void>> writeGroupView(base::Context, std::span<const viewPart> parts,
                                                     base::Duration timeout, bool urgent) override {
    std::vector<written> group;
    for (const auto& p : parts) group.push_back({p.kind, std::string(base::asText(p.data)), timeout, urgent});
    groups.push_back(std::move(group));
    co_return base::Result<void>();
  }
  std::vector<std::vector<written>> groups;
};

TEST_F(SessionTest, ABinaryGroupIsOneGroupOfBinaryMessagesInOrder) {
  const std::string frames[] = {"\x08first", "\x08second", "\x08third"};
  std::vector<base::ByteView> views;
  for (const auto& f : frames) views.push_back(base::asBytes(f));

  auto grouped = std::make_shared<groupWriter>();
  session::sessionSender s(io.get_executor(), grouped, base::Logger::discard(), timings, {});
  ASSERT_TRUE(run(s.sendBinaryGroup(base::Context(), views)));
  ASSERT_EQ(grouped->groups.size(), 1u);
  const auto& g = grouped->groups[0];
  ASSERT_EQ(g.size(), 3u);
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(g[i].kind, session::msgKind::Binary);
    EXPECT_EQ(g[i].data, frames[i]);
    EXPECT_EQ(g[i].timeout, timings.SendBinary);
    EXPECT_FALSE(g[i].urgent);
  }
  EXPECT_TRUE(grouped->out.empty());

  // A writer without a view form still gets each frame as its own message, in order.
  ASSERT_TRUE(run(cs->sender().sendBinaryGroup(base::Context(), views)));
  ASSERT_EQ(writer->out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writer->out[i].kind, session::msgKind::Binary);
    EXPECT_EQ(writer->out[i].data, frames[i]);
  }
  // Nothing to send is no message at all.
  ASSERT_TRUE(run(s.sendBinaryGroup(base::Context(), {})));
  EXPECT_EQ(grouped->groups.size(), 1u);
}

TEST_F(SessionTest, SetTargetsReportsChangedAndRemovedTunnelsOnly) {
  EXPECT_TRUE(cs->SetTargets({{"a", {}, "http://x"}, {"b", {}, "http://y"}}).empty());
  EXPECT_TRUE(cs->SetTargets({{"a", {}, "http://x"}, {"b", {}, "http://y"}}).empty());
  auto changed = cs->SetTargets({{"a", {}, "http://x2"}, {"c", {}, "http://z"}});
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SessionTest, TargetForTrimsOneSlashAndFallsBackToTheLocalURL) {
  cs->SetTargets({{"one", {}, "http://h:1/"},
                  {"two", {}, "http://h:2//"},
                  {"empty", {}, ""},
                  {"app", {}, "qapp://shop/web"},
                  {"bad", {}, "qapp://shop"}});
  EXPECT_EQ(cs->targetFor("one"), "http://h:1");
  EXPECT_EQ(cs->targetFor("two"), "http://h:2/");
  EXPECT_EQ(cs->targetFor("empty"), "http://127.0.0.1:8080");
  EXPECT_EQ(cs->targetFor("missing"), "http://127.0.0.1:8080");
  EXPECT_EQ(cs->targetFor("app"), "qapp://unavailable");
  EXPECT_EQ(cs->targetFor("bad"), "qapp://unavailable");
}

TEST(QappBase, ResolvesToReplicasInTurn) {
  tunnels::qappTable t;
  t.set("shop", "web", {"10.0.0.1:80", "10.0.0.2:80"});
  EXPECT_EQ(tunnels::qappBase(&t, "qapp://shop/web"), "http://10.0.0.1:80");
  EXPECT_EQ(tunnels::qappBase(&t, "qapp://shop/web/"), "http://10.0.0.2:80");
  EXPECT_EQ(tunnels::qappBase(&t, "qapp://shop/web"), "http://10.0.0.1:80");
  EXPECT_EQ(tunnels::qappBase(&t, "qapp://shop/web/x"), "qapp://unavailable");
  EXPECT_EQ(tunnels::qappBase(&t, "qapp://shop/db"), "qapp://unavailable");
  EXPECT_EQ(tunnels::qappBase(nullptr, "qapp://shop/web"), "qapp://unavailable");
}

}  // namespace
}  // namespace agent::core
