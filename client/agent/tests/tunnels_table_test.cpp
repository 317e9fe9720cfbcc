#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "flow_test_util.hpp"
#include "io_test_util.hpp"
#include "session/task_group.hpp"
#include "tunnels/tunnel_table.hpp"

namespace agent::tunnels {
namespace {

namespace asio = boost::asio;
using flowtest::memConn;

class TunnelTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<memConn> conn() { return std::make_shared<memConn>(io); }
  std::shared_ptr<writeQueue> queue() {
    return writeQueue::start(
        io.get_executor(),
        [](base::ByteView, base::Duration) -> asio::awaitable<base::Result<void>> { co_return base::Result<void>(); },
        nullptr, nullptr);
  }
  asio::io_context io;
  tunnelTable table{3};
};

TEST_F(TunnelTableTest, AReusedIdDisplacesTheOldTunnelWhoseCleanUpLeavesTheNewOneAlone) {
  auto oldEntry = table.reserve(5, "t", false, base::Context());
  auto oldConn = conn();
  ASSERT_TRUE(table.attach(oldEntry, oldConn));
  auto oldQueue = table.queueOf(oldEntry, [&] { return queue(); });
  ASSERT_TRUE(oldQueue);

  auto newEntry = table.reserve(5, "t", false, base::Context());
  EXPECT_TRUE(oldConn->closed);
  EXPECT_TRUE(oldEntry->ctx.done());
  EXPECT_FALSE(newEntry->ctx.done());
  auto newConn = conn();
  ASSERT_TRUE(table.attach(newEntry, newConn));
  auto newQueue = table.queueOf(newEntry, [&] { return queue(); });
  EXPECT_NE(newQueue, oldQueue) << "the queue of the old tunnel was shared";

  // The old tunnel's own end: it no longer speaks for the id, and closes nothing of the new one.
  EXPECT_FALSE(table.close(oldEntry));
  EXPECT_FALSE(newConn->closed);
  EXPECT_FALSE(newEntry->ctx.done());
  ASSERT_TRUE(table.find(5));
  EXPECT_EQ(table.find(5)->entry, newEntry);
  EXPECT_EQ(table.size(), 1u);

  EXPECT_TRUE(table.close(newEntry));
  EXPECT_TRUE(newConn->closed);
  EXPECT_FALSE(table.find(5));
  EXPECT_FALSE(table.queueOf(newEntry, [&] { return queue(); })) << "a closed tunnel got a queue";
}

TEST_F(TunnelTableTest, ACloseByTheServiceStillLetsTheTunnelSpeakItsLastWord) {
  auto e = table.reserve(1, "t", false, base::Context());
  auto c = conn();
  ASSERT_TRUE(table.attach(e, c));
  table.closeID(1);
  EXPECT_TRUE(c->closed);
  // Its reader ends afterwards and answers the close.
  EXPECT_TRUE(table.close(e));
  table.closeID(1);  // a second close changes nothing
}

TEST_F(TunnelTableTest, AnEntryClosedDuringItsOpenRefusesItsConnection) {
  auto e = table.reserve(2, "t", false, base::Context());
  table.closeID(2);
  EXPECT_TRUE(e->ctx.done()) << "the dial was not stopped";
  auto c = conn();
  EXPECT_FALSE(table.attach(e, c));
  EXPECT_TRUE(c->closed);
}

TEST_F(TunnelTableTest, TheBoundCountsOpeningAndOpenTunnelsAndFreesOnClose) {
  auto a = table.reserve(1, "t", false, base::Context());
  auto b = table.reserve(2, "t", false, base::Context());
  auto c = table.reserve(3, "u", false, base::Context());
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(table.reserve(4, "t", false, base::Context()));
  EXPECT_TRUE(table.reserve(3, "u", false, base::Context())) << "a reused id takes no new place";
  (void)table.close(a);
  EXPECT_TRUE(table.reserve(4, "t", false, base::Context()));
}

TEST_F(TunnelTableTest, ClosingByTunnelAndClosingAllReachOnlyWhatTheyName) {
  auto a = table.reserve(1, "t", false, base::Context());
  auto b = table.reserve(2, "u", false, base::Context());
  auto ca = conn();
  auto cb = conn();
  ASSERT_TRUE(table.attach(a, ca));
  ASSERT_TRUE(table.attach(b, cb));
  table.closeTunnels({"t"});
  EXPECT_TRUE(ca->closed);
  EXPECT_FALSE(cb->closed);
  table.closeAll();
  EXPECT_TRUE(cb->closed);
  EXPECT_EQ(table.size(), 0u);
}

TEST(TaskGroup, WaitEndsWhenTheLastTaskEndsOrWhenTheGraceRunsOut) {
  asio::io_context io;
  auto group = std::make_shared<session::taskGroup>();
  auto held = group->hold();
  asio::steady_timer later(io, std::chrono::milliseconds(30));
  later.async_wait([&](auto) { held.reset(); });
  EXPECT_TRUE(iotest::runToEnd(io, group->wait(std::chrono::seconds(5))));

  auto stuck = group->hold();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(iotest::runToEnd(io, group->wait(std::chrono::milliseconds(50))));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(group->running(), 1u);
}

TEST(TaskGroup, ATaskThatThrowsIsLoggedAndHandedToItsOwner) {
  asio::io_context io;
  auto group = std::make_shared<session::taskGroup>();
  auto sink = std::make_shared<base::MemorySink>();
  base::LoggerOptions lo;
  lo.sink = sink;
  std::string handed;
  session::spawnTask(
      io.get_executor(), group, base::Logger(lo), "gorevde beklenmeyen hata",
      []() -> asio::awaitable<void> {
        throw std::length_error("field value too large");
        co_return;
      },
      [&](const std::string& error) { handed = error; });
  EXPECT_EQ(group->running(), 1u);
  io.run();
  EXPECT_EQ(handed, "field value too large");
  EXPECT_EQ(group->running(), 0u);
  EXPECT_EQ(sink->linesWith("gorevde beklenmeyen hata").size(), 1u);
}

}  // namespace
}  // namespace agent::tunnels
