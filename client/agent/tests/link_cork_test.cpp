// The cork stream over a local socket pair: collected bytes leave in one
// write, direct writes pass through, bytes added during a flush follow it,
// the buffer's storage rule and the flush deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "link/cork_stream.hpp"

namespace agent::link {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class CorkTest : public ::testing::Test {
 protected:
  CorkTest() : cork(io.get_executor()), peer(io) { asio::local::connect_pair(cork.next_layer(), peer); }

  // Runs the loop until `done` holds (or ten seconds passed).
  template <class Pred>
  bool pumpUntil(Pred done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_one_for(5ms);
    }
    return done();
  }
  void write(const std::string& bytes) {
    bool finished = false;
    asio::async_write(cork, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_FALSE(ec);
      finished = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return finished; }));
  }
  std::shared_ptr<std::optional<base::Result<void>>> startUncork(std::chrono::nanoseconds timeout = 5s) {
    auto result = std::make_shared<std::optional<base::Result<void>>>();
    asio::co_spawn(
        io, [this, result, timeout]() -> asio::awaitable<void> { *result = co_await cork.uncork(timeout); },
        asio::detached);
    return result;
  }
  // Reads `n` bytes from the peer end.
  std::string readPeer(std::size_t n) {
    std::string out(n, '\0');
    bool finished = false;
    asio::async_read(peer, asio::buffer(out), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_FALSE(ec);
      finished = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return finished; }));
    return out;
  }

  asio::io_context io;
  CorkStream<Socket> cork;
  Socket peer;
};

TEST_F(CorkTest, CorkedWritesLeaveTogetherInOneWrite) {
  cork.cork();
  write("frame-1|");
  write("frame-2|");
  write("frame-3");
  EXPECT_EQ(cork.transportWrites(), 0u);
  EXPECT_EQ(peer.available(), 0u) << "nothing reaches the wire while corked";

  auto done = startUncork();
  ASSERT_TRUE(pumpUntil([&] { return done->has_value(); }));
  EXPECT_TRUE(**done);
  EXPECT_EQ(cork.transportWrites(), 1u);
  EXPECT_EQ(readPeer(23), "frame-1|frame-2|frame-3");
}

TEST_F(CorkTest, UncorkedWritesPassStraightThrough) {
  write("direct");
  EXPECT_EQ(cork.transportWrites(), 1u);
  EXPECT_EQ(readPeer(6), "direct");
  auto empty = startUncork();
  ASSERT_TRUE(pumpUntil([&] { return empty->has_value(); }));
  EXPECT_TRUE(**empty) << "an empty buffer uncorks at once";
  EXPECT_EQ(cork.transportWrites(), 1u);
}

TEST_F(CorkTest, DiscardDropsWhatWasCollected) {
  cork.cork();
  write("dropped");
  cork.uncorkDiscard();
  EXPECT_FALSE(cork.corked());
  write("kept");
  EXPECT_EQ(readPeer(4), "kept");
  EXPECT_EQ(peer.available(), 0u);
}

TEST_F(CorkTest, LargeBufferIsReleasedAndSmallOneKept) {
  const std::string big(2 << 20, 'b');
  cork.cork();
  write(big);
  EXPECT_GE(cork.bufferCapacity(), big.size());
  auto done = startUncork();
  EXPECT_EQ(readPeer(big.size()), big);
  ASSERT_TRUE(pumpUntil([&] { return done->has_value(); }));
  EXPECT_TRUE(**done);
  EXPECT_EQ(cork.bufferCapacity(), 0u);

  cork.cork();
  write(std::string(100 << 10, 's'));
  done = startUncork();
  readPeer(100 << 10);
  ASSERT_TRUE(pumpUntil([&] { return done->has_value(); }));
  EXPECT_GE(cork.bufferCapacity(), std::size_t(100 << 10)) << "kept for the next batch";
}

TEST_F(CorkTest, BytesWrittenDuringAFlushFollowIt) {
  const std::string batch(4 << 20, 'x');  // more than the socket pair holds
  cork.cork();
  write(batch);
  auto done = startUncork();
  io.restart();
  io.poll();
  ASSERT_FALSE(done->has_value()) << "the flush waits for the peer to read";
  write("tail");  // a control frame of the reader, say: it must not overtake the batch

  const std::string got = readPeer(batch.size() + 4);
  ASSERT_TRUE(pumpUntil([&] { return done->has_value(); }));
  EXPECT_TRUE(**done);
  EXPECT_EQ(got.substr(0, batch.size()), batch);
  EXPECT_EQ(got.substr(batch.size()), "tail");
  EXPECT_EQ(cork.transportWrites(), 2u);
}

TEST_F(CorkTest, FlushThatCannotFinishInTimeFails) {
  cork.cork();
  write(std::string(8 << 20, 'x'));
  const auto start = std::chrono::steady_clock::now();
  auto done = startUncork(100ms);
  ASSERT_TRUE(pumpUntil([&] { return done->has_value(); }));
  ASSERT_FALSE(**done);
  EXPECT_TRUE((*done)->error().is(base::errDeadlineExceeded)) << (*done)->error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}


// Reads through the cork stream: one transport read serves many small reads
// in order, a read of nothing completes at once even with nothing to read
// (TLS relies on that), and the end of the stream arrives after the bytes.
TEST_F(CorkTest, ReadsServeSmallRequestsFromOneTransportReadInOrder) {
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += "record-" + std::to_string(i) + ";";
  asio::write(peer, asio::buffer(sent));
  peer.shutdown(Socket::shutdown_send);

  bool emptyDone = false;
  std::size_t emptyN = 99;
  cork.async_read_some(asio::mutable_buffer(), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    emptyN = n;
    emptyDone = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return emptyDone; }));
  EXPECT_EQ(emptyN, 0u);

  std::string got;
  boost::system::error_code end;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[100];
        for (;;) {
          auto [ec, n] = co_await cork.async_read_some(asio::buffer(buf), kTuple);
          got.append(buf, n);
          if (ec) {
            end = ec;
            break;
          }
          EXPECT_GT(n, 0u);
        }
        finished = true;
      },
      asio::detached);
  ASSERT_TRUE(pumpUntil([&] { return finished; }));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(end, asio::error::eof);
}

TEST_F(CorkTest, AReadAfterTheSocketWasEmptiedWaitsForLaterBytes) {
  asio::write(peer, asio::buffer(std::string("first")));
  std::vector<std::string> got;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[64];
        for (int i = 0; i < 2; ++i) {
          auto [ec, n] = co_await cork.async_read_some(asio::buffer(buf), kTuple);
          EXPECT_FALSE(ec);
          got.emplace_back(buf, n);
        }
        finished = true;
      },
      asio::detached);
  ASSERT_TRUE(pumpUntil([&] { return got.size() == 1; }));
  io.restart();
  io.run_for(50ms);
  EXPECT_FALSE(finished) << "the second read has nothing to read yet";
  asio::write(peer, asio::buffer(std::string("second")));
  ASSERT_TRUE(pumpUntil([&] { return finished; }));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CorkTest, ReadOfNothingCompletesWithoutWaitingForThePeer) {
  bool done = false;
  cork.async_read_some(asio::mutable_buffer(), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);
    done = true;
  });
  EXPECT_TRUE(pumpUntil([&] { return done; })) << "the peer sends nothing; the read must not wait for it";
}

}  // namespace
}  // namespace agent::link
