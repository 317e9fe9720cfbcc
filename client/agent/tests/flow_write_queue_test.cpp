#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/flow_conn.hpp"
#include "flow/session_flow.hpp"
#include "flow/write_queue.hpp"
#include "flow_test_util.hpp"

namespace {

using namespace flowtest;
using agent::writeQueue;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

base::Bytes bytesOf(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

struct WriteQueueTest : ::testing::Test {
  asio::io_context io;
  std::vector<std::string> writes;  // what the local side received, item by item ("<fin>" for the end mark)
  std::vector<std::string> failures;
  bool failWrites = false;

  std::shared_ptr<writeQueue> make(agent::FlowTimings timings = {}) {
    auto write = [this](base::ByteView b, base::Duration) -> asio::awaitable<base::Result<void>> {
      if (failWrites) co_return base::fail("yazilamadi");
      writes.emplace_back(base::asText(b));
      co_return base::Result<void>();
    };
    auto fin = [this]() -> asio::awaitable<void> {
      writes.emplace_back("<fin>");
      co_return;
    };
    auto onFail = [this](base::Error err) { failures.push_back(err.text()); };
    return writeQueue::start(io.get_executor(), write, fin, onFail, timings);
  }
};

TEST_F(WriteQueueTest, WritesItemsInOrderWithOneEndMark) {
  auto q = make();
  ASSERT_TRUE(q->push(bytesOf("a")));
  ASSERT_TRUE(q->push(bytesOf("bc")));
  q->finish();
  q->finish();
  ASSERT_TRUE(pumpUntil(io, [&] { return writes.size() == 3; }));
  pumpFor(io, 20ms);
  EXPECT_EQ(writes, (std::vector<std::string>{"a", "bc", "<fin>"}));
  EXPECT_EQ(q->queued(), 0);
  // finish does not stop the queue.
  EXPECT_FALSE(q->stopped());
  ASSERT_TRUE(q->push(bytesOf("d")));
  ASSERT_TRUE(pumpUntil(io, [&] { return writes.size() == 4; }));
  EXPECT_TRUE(failures.empty());
  q->stop();
}

TEST_F(WriteQueueTest, OverfullPushFailsThenTheQueueIsClosed) {
  auto q = make();
  auto big = q->push(base::Bytes(5 * MiB));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(agent::errQueueFull));
  EXPECT_EQ(big.error().text(), "yazma kuyrugu doldu (yerel servis veriyi yeterince hizli almiyor)");
  EXPECT_EQ(q->queued(), 0);
  EXPECT_TRUE(q->stopped());
  // onFail runs in a task of its own, not inside push.
  EXPECT_TRUE(failures.empty());
  auto next = q->push(bytesOf("x"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "yazma kuyrugu kapali");
  ASSERT_TRUE(pumpUntil(io, [&] { return !failures.empty(); }));
  pumpFor(io, 20ms);
  EXPECT_EQ(failures, (std::vector<std::string>{"yazma kuyrugu doldu (yerel servis veriyi yeterince hizli almiyor)"}));
  EXPECT_TRUE(writes.empty());
}

TEST_F(WriteQueueTest, ByteAndItemBoundsCountWhatIsStillQueued) {
  // The writer has not run yet, so everything pushed stays queued.
  auto q = make();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q->push(base::Bytes(MiB)));
  EXPECT_EQ(q->queued(), 4 * MiB);
  EXPECT_FALSE(q->push(base::Bytes(1)));

  auto items = make();
  for (std::size_t i = 0; i < writeQueue::maxItems; ++i) ASSERT_TRUE(items->push(bytesOf("x"))) << i;
  auto over = items->push(bytesOf("x"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(agent::errQueueFull));
  EXPECT_EQ(items->queued(), static_cast<std::int64_t>(writeQueue::maxItems));

  // An end mark that finds no slot fails the queue as well.
  auto fins = make();
  for (std::size_t i = 0; i < writeQueue::maxItems; ++i) ASSERT_TRUE(fins->push(bytesOf("x")));
  fins->finish();
  EXPECT_TRUE(fins->stopped());
  ASSERT_TRUE(pumpUntil(io, [&] { return failures.size() == 3; }));
}

TEST_F(WriteQueueTest, AFailedWriteFailsTheQueueOnce) {
  failWrites = true;
  auto q = make();
  ASSERT_TRUE(q->push(bytesOf("a")));
  ASSERT_TRUE(q->push(bytesOf("b")));
  ASSERT_TRUE(pumpUntil(io, [&] { return !failures.empty(); }));
  pumpFor(io, 20ms);
  EXPECT_EQ(failures, (std::vector<std::string>{"yazilamadi"}));
  EXPECT_TRUE(q->stopped());
  q->fail(base::Error("again"));
  pumpFor(io, 20ms);
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(WriteQueueTest, StopEndsTheWriterAndDropsWhatIsLeft) {
  auto q = make();
  ASSERT_TRUE(q->push(bytesOf("a")));
  q->stop();
  EXPECT_EQ(q->push(bytesOf("b")).error().text(), "yazma kuyrugu kapali");
  pumpFor(io, 20ms);
  EXPECT_TRUE(failures.empty());
  // The writer task let go of the queue.
  EXPECT_EQ(q.use_count(), 1);
}

// Connection-backed queues.
struct ConnQueueTest : ::testing::Test {
  asio::io_context io;
  struct Sent {
    std::uint64_t id;
    std::int64_t amount;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> grants;
  std::vector<base::Error> failures;
  agent::sessionFlow flow{io.get_executor(),
                          [this](std::uint64_t id, std::int64_t amount) -> asio::awaitable<base::Result<void>> {
                            grants.push_back({id, amount});
                            co_return base::Result<void>();
                          },
                          agent::FlowTimings{.LocalWrite = 50ms}};
  std::shared_ptr<memConn> raw = std::make_shared<memConn>(io);
  agent::writeQueue::failFn onFail = [this](base::Error err) { failures.push_back(std::move(err)); };
};

TEST_F(ConnQueueTest, AReceiverThatTakesNothingTimesTheQueueOut) {
  raw->stall = true;
  for (const std::shared_ptr<agent::localConn>& conn :
       {std::shared_ptr<agent::localConn>(raw), std::shared_ptr<agent::localConn>(agent::newFlowConn(raw, 1, true, false))}) {
    failures.clear();
    auto q = flow.newLocalWriteQueue(conn, onFail);
    ASSERT_TRUE(q->push(bytesOf("hello")));
    ASSERT_TRUE(pumpUntil(io, [&] { return !failures.empty(); }));
    EXPECT_EQ(failures[0].text(), "yerel servise yazim zaman asimina ugradi");
    EXPECT_TRUE(failures[0].is(agent::errLocalWriteTimeout));
  }
  EXPECT_TRUE(grants.empty());
}

TEST_F(ConnQueueTest, CreditConnectionsGrantWhatTheLocalSideAbsorbed) {
  auto fc = agent::newFlowConn(raw, 9, true, true);
  auto q = flow.newLocalWriteQueue(fc, onFail);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(q->push(base::Bytes(4 * KiB)));
  ASSERT_TRUE(pumpUntil(io, [&] { return raw->written.size() == 300 * 4 * KiB; }));
  pumpFor(io, 20ms);
  EXPECT_EQ(grants, (std::vector<Sent>{{9, MiB}, {9, MiB}}));

  // The end mark half-closes the embedded connection and fires finDone, once.
  EXPECT_FALSE(fc->finDone().fired());
  q->finish();
  q->finish();
  ASSERT_TRUE(pumpUntil(io, [&] { return fc->finDone().fired(); }));
  pumpFor(io, 20ms);
  EXPECT_EQ(raw->shutdowns, 1);
  EXPECT_TRUE(failures.empty());
  q->stop();
}

TEST_F(ConnQueueTest, WithoutCreditNothingIsGranted) {
  for (const std::shared_ptr<agent::localConn>& conn :
       {std::shared_ptr<agent::localConn>(raw), std::shared_ptr<agent::localConn>(agent::newFlowConn(raw, 2, false, true))}) {
    auto q = flow.newLocalWriteQueue(conn, onFail);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(q->push(base::Bytes(8 * KiB)));
    q->finish();
    ASSERT_TRUE(pumpUntil(io, [&] { return raw->shutdowns > 0; }));
    raw->shutdowns = 0;
    q->stop();
  }
  EXPECT_TRUE(grants.empty());
  EXPECT_EQ(raw->written.size(), 2u * 200 * 8 * KiB);
}

TEST_F(ConnQueueTest, GrantRecvAccumulatesAcrossCalls) {
  auto fc = agent::newFlowConn(raw, 5, true, false);
  auto done = spawn(io, [](agent::sessionFlow& f, std::shared_ptr<agent::flowConn> c) -> asio::awaitable<bool> {
    for (int i = 0; i < 127; ++i) co_await f.grantRecv(*c, 4 * KiB);
    co_return true;
  }(flow, fc));
  ASSERT_TRUE(pumpUntil(io, [&] { return done->has_value(); }));
  EXPECT_TRUE(grants.empty());
  auto last = spawn(io, [](agent::sessionFlow& f, std::shared_ptr<agent::flowConn> c) -> asio::awaitable<bool> {
    co_await f.grantRecv(*c, 4 * KiB);
    co_return true;
  }(flow, fc));
  ASSERT_TRUE(pumpUntil(io, [&] { return last->has_value(); }));
  EXPECT_EQ(grants, (std::vector<Sent>{{5, MiB}}));
}

}  // namespace
