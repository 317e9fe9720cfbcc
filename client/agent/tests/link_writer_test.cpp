// The batched writer against a recording sink: batch shapes, the urgent lane,
// room for ordinary senders, the sticky error and close, without a network.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "link/batch_writer.hpp"

namespace agent::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

struct Written {
  MessageKind kind;
  std::uint8_t tag;
  std::size_t size;
  std::optional<std::chrono::nanoseconds> timeout;
};

// Records what each transport write would carry. Uncorks can be held back
// until the test grants them, which keeps the writer busy.
class FakeSink : public BatchSink {
 public:
  explicit FakeSink(asio::any_io_executor ex) : ex_(ex), gate_(ex) {}

  asio::any_io_executor executor() const override { return ex_; }
  bool corkable() const override { return corkable_; }
  void cork() override {
    ++corks;
    corked_ = true;
  }
  asio::awaitable<base::Result<void>> writeMessage(MessageKind kind, base::ByteView data,
                                                   std::optional<std::chrono::nanoseconds> timeout) override {
    if (failWrite) co_return base::fail(*failWrite);
    Written w{kind, data.empty() ? std::uint8_t(0) : data[0], data.size(), timeout};
    if (corked_) {
      pending.push_back(w);
      co_return base::Result<void>();
    }
    co_await pass();
    writes.push_back({w});
    co_return base::Result<void>();
  }
  asio::awaitable<base::Result<void>> uncork(std::chrono::nanoseconds timeout) override {
    corked_ = false;
    uncorkTimeouts.push_back(timeout);
    co_await pass();
    writes.push_back(std::move(pending));
    pending.clear();
    if (failUncork) co_return base::fail(*failUncork);
    co_return base::Result<void>();
  }
  void uncorkDiscard() override {
    corked_ = false;
    ++discards;
    pending.clear();
  }
  void closeNow() override { ++closes; }

  // Transport writes may pass only with a permit while held.
  void hold() { held_ = true; }
  void permit(int n = 1) {
    permits_ += n;
    gate_.cancel();
  }
  void releaseAll() {
    held_ = false;
    gate_.cancel();
  }
  bool blocked() const { return waiting_; }

  bool corkable_ = true;
  std::vector<std::vector<Written>> writes;  // one entry per transport write
  std::vector<Written> pending;              // the batch collected by the cork
  std::vector<std::chrono::nanoseconds> uncorkTimeouts;
  std::optional<base::Error> failUncork;
  std::optional<base::Error> failWrite;
  int corks = 0;
  int discards = 0;
  int closes = 0;

 private:
  asio::awaitable<void> pass() {
    while (held_ && permits_ == 0) {
      waiting_ = true;
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    waiting_ = false;
    if (held_) --permits_;
  }

  asio::any_io_executor ex_;
  asio::steady_timer gate_;
  bool corked_ = false;
  bool held_ = false;
  bool waiting_ = false;
  int permits_ = 0;
};

class WriterTest : public ::testing::Test {
 protected:
  struct Send {
    std::optional<base::Result<void>> result;
    int order = 0;  // completion order, from 1
  };

  WriterTest() : sink(std::make_shared<FakeSink>(io.get_executor())), writer(BatchWriter::make(sink)) {}

  // Starts one send of `size` bytes whose first byte is `tag`.
  std::shared_ptr<Send> send(std::uint8_t tag, std::size_t size, bool urgent = false,
                             base::Context ctx = base::Context::background(),
                             MessageKind kind = MessageKind::Binary, std::chrono::nanoseconds timeout = kFrameWriteTimeout) {
    auto& data = storage.emplace_back(size, tag);
    if (!data.empty()) data[0] = tag;
    auto s = std::make_shared<Send>();
    asio::co_spawn(
        io,
        [this, s, ctx, kind, view = base::ByteView(data), timeout, urgent]() -> asio::awaitable<void> {
          auto r = co_await writer->write(ctx, kind, view, timeout, urgent);
          s->result = std::move(r);
          s->order = ++completed;
        },
        asio::detached);
    return s;
  }

  // Starts one send of a group; `parts` must stay in `storage` until it ends.
  std::shared_ptr<Send> sendGroup(std::vector<MessagePart> parts) {
    auto s = std::make_shared<Send>();
    asio::co_spawn(
        io,
        [this, s, parts = std::move(parts)]() mutable -> asio::awaitable<void> {
          auto r = co_await writer->writeGroup(base::Context::background(), std::move(parts), kFrameWriteTimeout, false);
          s->result = std::move(r);
          s->order = ++completed;
        },
        asio::detached);
    return s;
  }

  // Runs every handler that is ready, and those they make ready.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  std::vector<std::vector<std::uint8_t>> tagsOfWrites() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& w : sink->writes) {
      auto& tags = out.emplace_back();
      for (const auto& m : w) tags.push_back(m.tag);
    }
    return out;
  }

  asio::io_context io;
  std::shared_ptr<FakeSink> sink;
  std::shared_ptr<BatchWriter> writer;
  std::deque<base::Bytes> storage;
  int completed = 0;
};

TEST_F(WriterTest, IdleWriterWritesASingleSendAndIsIdleAgain) {
  auto a = send(1, 10, false, base::Context::background(), MessageKind::Text, kTextWriteTimeout);
  settle();
  ASSERT_TRUE(a->result.has_value());
  EXPECT_TRUE(a->result->has_value());
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0][0].kind, MessageKind::Text);
  EXPECT_EQ(writer->queuedBytes(), 0u);

  auto b = send(2, 10);
  settle();
  ASSERT_TRUE(b->result.has_value());
  EXPECT_TRUE(b->result->has_value()) << b->result->error().text();
  EXPECT_EQ(tagsOfWrites(), (std::vector<std::vector<std::uint8_t>>{{1}, {2}}));
}

struct ShapeCase {
  const char* name;
  std::vector<std::size_t> sizes;  // queued behind a busy writer, tags 1..n
  std::vector<std::vector<std::uint8_t>> batches;
};

class WriterShapeTest : public WriterTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(WriterShapeTest, BatchesHoldUpTo512KiBAndAtLeastOneMessage) {
  sink->hold();
  send(0, 1);
  settle();
  ASSERT_TRUE(sink->blocked());
  std::vector<std::shared_ptr<Send>> sends;
  for (std::size_t i = 0; i < GetParam().sizes.size(); ++i) {
    sends.push_back(send(static_cast<std::uint8_t>(i + 1), GetParam().sizes[i]));
  }
  settle();
  sink->releaseAll();
  settle();
  for (const auto& s : sends) ASSERT_TRUE(s->result && s->result->has_value());
  auto expected = GetParam().batches;
  expected.insert(expected.begin(), {0});
  EXPECT_EQ(tagsOfWrites(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WriterShapeTest,
    ::testing::Values(ShapeCase{"three_300KiB", {300 * KiB, 300 * KiB, 300 * KiB}, {{1}, {2}, {3}}},
                      ShapeCase{"200_200_100KiB", {200 * KiB, 200 * KiB, 100 * KiB}, {{1, 2, 3}}},
                      ShapeCase{"600KiB_alone", {600 * KiB, 10}, {{1}, {2}}},
                      ShapeCase{"small_then_600KiB", {100 * KiB, 600 * KiB}, {{1}, {2}}},
                      ShapeCase{"exactly_512KiB", {256 * KiB, 256 * KiB, 1}, {{1, 2}, {3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, UrgentMessageOvertakesEightMiBOfQueuedFrames) {
  sink->hold();
  send(0, 1);
  settle();
  std::vector<std::shared_ptr<Send>> frames;
  for (int i = 0; i < 128; ++i) frames.push_back(send(1, 64 * KiB));
  settle();
  EXPECT_EQ(writer->queuedBytes(), 8 * MiB);
  EXPECT_EQ(writer->waitingForRoom(), 0u);

  auto late = send(3, 64 * KiB);  // no room: waits
  auto pong = send(2, 40, /*urgent=*/true, base::Context::background(), MessageKind::Text, kTextWriteTimeout);
  settle();
  EXPECT_EQ(writer->waitingForRoom(), 1u) << "only the ordinary sender waits";

  sink->permit();  // the busy batch leaves; the next one is collected
  settle();
  ASSERT_FALSE(sink->pending.empty());
  EXPECT_EQ(sink->pending.front().tag, 2) << "the pong leads the next batch";
  EXPECT_EQ(sink->pending.size(), 1u + 8u) << "pong plus 512 KiB of frames";
  EXPECT_EQ(writer->waitingForRoom(), 0u) << "taking the batch made room for the waiting sender";

  sink->releaseAll();
  settle();
  ASSERT_TRUE(pong->result && pong->result->has_value());
  for (const auto& f : frames) {
    ASSERT_TRUE(f->result && f->result->has_value());
  }
  EXPECT_LT(pong->order, frames[8]->order);
  EXPECT_TRUE(late->result && late->result->has_value());
  EXPECT_EQ(writer->queuedBytes(), 0u);
}

TEST_F(WriterTest, OrdinarySenderWaitsForRoomByItsOwnSize) {
  sink->hold();
  send(0, 1);
  settle();
  for (int i = 0; i < 16; ++i) send(1, 512 * KiB);  // 8 MiB queued
  settle();

  auto small = send(2, 100 * KiB);
  auto huge = send(3, 9 * MiB);
  settle();
  EXPECT_EQ(writer->waitingForRoom(), 2u);

  // One batch of 512 KiB taken: 7.5 MiB + 100 KiB fits, 9 MiB never fits
  // while anything is queued.
  sink->permit();
  settle();
  EXPECT_EQ(writer->waitingForRoom(), 1u);
  EXPECT_EQ(writer->queuedBytes(), 8 * MiB - 512 * KiB + 100 * KiB);

  // Drain until the ordinary lane is empty; only then the 9 MiB message goes in.
  while (writer->waitingForRoom() == 1) {
    ASSERT_TRUE(sink->blocked());
    sink->permit();
    settle();
  }
  EXPECT_EQ(writer->queuedBytes(), 9 * MiB) << "admitted once the lane was empty";
  sink->permit();
  settle();
  ASSERT_EQ(sink->pending.size(), 1u) << "alone in its batch";
  EXPECT_EQ(sink->pending.back().tag, 3);
  sink->releaseAll();
  settle();
  EXPECT_TRUE(small->result && small->result->has_value());
  EXPECT_TRUE(huge->result && huge->result->has_value());
}

TEST_F(WriterTest, FailedFlushReachesEveryWaiterAndEveryLaterSend) {
  sink->hold();
  auto first = send(0, 1);
  settle();
  std::vector<std::shared_ptr<Send>> others;
  for (int i = 0; i < 20; ++i) others.push_back(send(1, 512 * KiB));  // beyond 8 MiB: some wait for room
  others.push_back(send(2, 10, true));
  settle();
  ASSERT_GT(writer->waitingForRoom(), 0u);

  sink->failUncork = base::Error("broken pipe");
  sink->releaseAll();
  settle();
  ASSERT_TRUE(first->result.has_value());
  ASSERT_FALSE(first->result->has_value());
  const std::string text = first->result->error().text();
  EXPECT_EQ(text, "sunucuya yazim basarisiz: broken pipe");
  for (const auto& s : others) {
    ASSERT_TRUE(s->result.has_value());
    ASSERT_FALSE(s->result->has_value());
    EXPECT_EQ(s->result->error().text(), text);
  }
  EXPECT_EQ(sink->closes, 1) << "the link is closed at once";
  EXPECT_EQ(writer->queuedBytes(), 0u);
  EXPECT_EQ(writer->waitingForRoom(), 0u);

  // Later sends, and a later close, keep the first error.
  const auto writesBefore = sink->writes.size();
  writer->close(base::Error("sunucu baglantisi kapandi"));
  auto later = send(3, 10);
  settle();
  ASSERT_TRUE(later->result && !later->result->has_value());
  EXPECT_EQ(later->result->error().text(), text);
  EXPECT_EQ(sink->writes.size(), writesBefore);
}

TEST_F(WriterTest, FailedCorkedWriteDropsTheBatch) {
  sink->failWrite = base::Error("frame too large");
  auto a = send(1, 10);
  settle();
  ASSERT_TRUE(a->result && !a->result->has_value());
  EXPECT_EQ(a->result->error().text(), "sunucuya yazim basarisiz: frame too large");
  EXPECT_EQ(sink->discards, 1);
  EXPECT_TRUE(sink->writes.empty());
  EXPECT_EQ(sink->closes, 1);
}

TEST_F(WriterTest, CloseFailsWaitersAtOnceAndQueuedMessagesAfterTheBatchInFlight) {
  sink->hold();
  auto inFlight = send(0, 1);
  settle();
  for (int i = 0; i < 16; ++i) send(1, 512 * KiB);
  auto queued = send(2, 10);
  settle();
  auto waiting = send(3, 512 * KiB);
  settle();
  ASSERT_EQ(writer->waitingForRoom(), 2u);

  writer->close(base::Error("sunucu baglantisi kapandi"));
  settle();
  ASSERT_TRUE(waiting->result && !waiting->result->has_value());
  EXPECT_EQ(waiting->result->error().text(), "sunucu baglantisi kapandi");
  EXPECT_FALSE(inFlight->result.has_value()) << "close does not touch the batch being written";

  sink->releaseAll();
  settle();
  EXPECT_TRUE(inFlight->result && inFlight->result->has_value());
  ASSERT_TRUE(queued->result && !queued->result->has_value());
  EXPECT_EQ(queued->result->error().text(), "sunucu baglantisi kapandi");
  EXPECT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->closes, 0) << "close leaves the link to its owner";

  auto later = send(4, 1);
  settle();
  ASSERT_TRUE(later->result && !later->result->has_value());
  EXPECT_EQ(later->result->error().text(), "sunucu baglantisi kapandi");
}

TEST_F(WriterTest, ContextMattersOnlyBeforeTheMessageIsQueued) {
  auto [done, cancelDone] = base::withCancel(base::Context::background());
  cancelDone();
  auto refused = send(1, 10, false, done);
  settle();
  ASSERT_TRUE(refused->result && !refused->result->has_value());
  EXPECT_TRUE(refused->result->error().is(base::errCanceled));
  EXPECT_TRUE(sink->writes.empty()) << "nothing was queued";

  sink->hold();
  send(0, 1);
  for (int i = 0; i < 16; ++i) send(1, 512 * KiB);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto waiter = send(2, 10, false, ctx);
  settle();
  ASSERT_EQ(writer->waitingForRoom(), 1u);
  cancel();
  sink->releaseAll();
  settle();
  ASSERT_TRUE(waiter->result.has_value());
  EXPECT_TRUE(waiter->result->has_value()) << "a queued message is written, not withdrawn";
  EXPECT_EQ(sink->writes.back().back().tag, 2);
}

TEST_F(WriterTest, UncorkedLinkWritesEachMessageUnderItsOwnTimeout) {
  sink->corkable_ = false;
  send(1, 10, false, base::Context::background(), MessageKind::Text, kTextWriteTimeout);
  send(2, 10, false, base::Context::background(), MessageKind::Binary, kBinaryWriteTimeout);
  send(3, 10, false, base::Context::background(), MessageKind::Binary, kFrameWriteTimeout);
  settle();
  ASSERT_EQ(sink->writes.size(), 3u);
  EXPECT_EQ(sink->writes[0][0].timeout, std::chrono::nanoseconds(10s));
  EXPECT_EQ(sink->writes[1][0].timeout, std::chrono::nanoseconds(15s));
  EXPECT_EQ(sink->writes[2][0].timeout, std::chrono::nanoseconds(30s));
  EXPECT_EQ(sink->corks, 0);
  EXPECT_TRUE(sink->uncorkTimeouts.empty());
}

TEST_F(WriterTest, CorkedLinkWritesWithoutDeadlineAndUncorksWithin30s) {
  send(1, 10, false, base::Context::background(), MessageKind::Text, kTextWriteTimeout);
  settle();
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0][0].timeout, std::nullopt);
  EXPECT_EQ(sink->uncorkTimeouts, std::vector<std::chrono::nanoseconds>{30s});
}

// Senders on other threads' loops; the sink's loop runs on its own thread.
// A head and its body frame travel as one group: in order, in one batch, with
// nothing queued after them in between, and counted as a whole against the batch limit.
TEST_F(WriterTest, AGroupLeavesWholeInOneBatch) {
  sink->hold();
  send(0, 1);
  settle();
  ASSERT_TRUE(sink->blocked());
  auto& head = storage.emplace_back(10, std::uint8_t(1));
  auto& body = storage.emplace_back(400 * KiB, std::uint8_t(2));
  auto grouped = sendGroup({{MessageKind::Text, head}, {MessageKind::Binary, body}});
  settle();
  auto after = send(3, 200 * KiB);
  settle();
  EXPECT_EQ(writer->queuedBytes(), 10 + 400 * KiB + 200 * KiB);
  sink->releaseAll();
  settle();
  ASSERT_TRUE(grouped->result.has_value());
  EXPECT_TRUE(grouped->result->has_value());
  EXPECT_LT(grouped->order, after->order);
  ASSERT_TRUE(after->result.has_value());
  // The group and the 200 KiB after it exceed 512 KiB together: the later one waits for the next batch.
  EXPECT_EQ(tagsOfWrites(), (std::vector<std::vector<std::uint8_t>>{{0}, {1, 2}, {3}}));
  EXPECT_EQ(sink->writes[1][0].kind, MessageKind::Text);
  EXPECT_EQ(sink->writes[1][1].kind, MessageKind::Binary);
}

TEST_F(WriterTest, AGroupFailsWholeAfterTheLinkFailed) {
  writer->close(base::Error("sunucu baglantisi kapandi"));
  auto& head = storage.emplace_back(10, std::uint8_t(1));
  auto grouped = sendGroup({{MessageKind::Text, head}, {MessageKind::Binary, head}});
  settle();
  ASSERT_TRUE(grouped->result.has_value());
  ASSERT_FALSE(grouped->result->has_value());
  EXPECT_EQ(grouped->result->error().text(), "sunucu baglantisi kapandi");
  EXPECT_TRUE(sink->writes.empty());
}

TEST(WriterThreads, SendersOnOtherLoopsAllSucceedInTheirOwnOrder) {
  asio::io_context sinkIo;
  auto sinkWork = asio::make_work_guard(sinkIo);
  auto sink = std::make_shared<FakeSink>(sinkIo.get_executor());
  auto writer = BatchWriter::make(sink, WriterLimits{256 * KiB, 64 * KiB, 1s});
  std::thread sinkThread([&] { sinkIo.run(); });

  constexpr int kSenders = 4;
  constexpr int kPerSender = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      asio::io_context io;
      std::vector<base::Bytes> data;
      for (int i = 0; i < kPerSender; ++i) data.emplace_back(1 + (i * 997) % (48 * KiB), static_cast<std::uint8_t>(s));
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kPerSender; ++i) {
              auto r = co_await writer->write(base::Context::background(), MessageKind::Binary, data[i],
                                              kFrameWriteTimeout, i % 10 == 0);
              if (!r) ++failures;
            }
          },
          asio::detached);
      io.run();
    });
  }
  for (auto& t : senders) t.join();
  sinkWork.reset();
  sinkThread.join();

  EXPECT_EQ(failures.load(), 0);
  std::vector<std::vector<std::size_t>> sizes(kSenders);
  std::size_t total = 0;
  for (const auto& w : sink->writes) {
    for (const auto& m : w) {
      sizes[m.tag].push_back(m.size);
      ++total;
    }
  }
  EXPECT_EQ(total, std::size_t(kSenders * kPerSender));
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(sizes[s].size(), std::size_t(kPerSender));
    for (int i = 0; i < kPerSender; ++i) EXPECT_EQ(sizes[s][i], 1 + (i * 997) % (48 * KiB));
  }
}

}  // namespace
}  // namespace agent::link
