// One table of connection behaviours, run against both implementations of
// Conn: kernel sockets on loopback and the user-space stack (looped back
// through its own device, so it runs without privileges).
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack_support.hpp"

namespace netstack::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ConnTable : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    net_ = GetParam() == "os" ? osNet() : hairpinStackNet();
    pair_ = net_->connect(ex_);
    ASSERT_TRUE(pair_.client && pair_.server);
  }
  void TearDown() override {
    if (pair_.client) (void)ex_.run(pair_.client->Close());
    if (pair_.server) (void)ex_.run(pair_.server->Close());
    pair_ = {};
    net_.reset();
  }

  // Writes until a write fails (the peer does not read); what failed it.
  base::Error fillUntilFailure(const std::shared_ptr<Conn>& c) {
    const auto chunk = pattern(1 << 20);
    for (int i = 0; i < 64; ++i) {
      auto w = ex_.run(c->Write(chunk));
      if (!w) return w.error();
    }
    ADD_FAILURE() << "64 MiB went into a connection whose peer does not read";
    return base::Error("no stall");
  }

  Executor ex_;
  std::unique_ptr<TestNet> net_;
  ConnPair pair_;
};

TEST_P(ConnTable, BytesPassBothWaysAndCloseWriteEndsOnlyOneDirection) {
  auto& [client, server] = pair_;
  EXPECT_EQ(client->LocalAddr(), server->RemoteAddr());
  EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());

  const auto up = pattern(3 << 20, 7);
  const auto down = pattern(1 << 20, 9);
  auto serverSide = ex_.spawn([](std::shared_ptr<Conn> s, std::vector<std::byte> reply) -> asio::awaitable<bool> {
    auto got = co_await readAll(*s);  // to the client's CloseWrite
    if (!got) co_return false;
    auto wrote = co_await s->Write(reply);
    co_return wrote&&* wrote == reply.size() && *got == pattern(3 << 20, 7);
  }(server, down));
  auto wrote = ex_.run(client->Write(up));
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(*wrote, up.size());
  auto shut = ex_.run(client->CloseWrite());
  ASSERT_TRUE(shut) << shut.error().text();
  // Reading goes on after our side ended.
  auto back = ex_.run(readExactly(*client, down.size()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == down);
  EXPECT_TRUE(serverSide.get()) << "the server did not get every byte and the end of the stream";
  ASSERT_TRUE(ex_.run(server->CloseWrite()));
  auto end = ex_.run(readAll(*client));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

TEST_P(ConnTable, ReadTimeOutLeavesTheConnectionUsable) {
  auto& [client, server] = pair_;
  std::byte buf[16];
  client->SetReadDeadline(Clock::now() + 50ms);
  const auto start = Clock::now();
  auto r = ex_.run(client->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout())) << r.error().text();
  EXPECT_GE(Clock::now() - start, 40ms);
  // Still timed out until the deadline moves.
  EXPECT_TRUE(ex_.run(client->Read(buf)).error().is(errTimeout()));

  // A deadline set while a read waits applies to that read.
  client->SetReadDeadline({});
  auto waiting = ex_.spawn(client->Read(buf));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  client->SetReadDeadline(Clock::now() + 20ms);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error().is(errTimeout()));

  client->SetReadDeadline({});
  ASSERT_TRUE(ex_.run(server->Write(bytesOf("still here"))));
  auto got = ex_.run(readExactly(*client, 10));
  ASSERT_TRUE(got);
  EXPECT_EQ(textOf(*got), "still here");
}

TEST_P(ConnTable, WriteTimeOutAgainstAStalledReaderLeavesTheConnectionUsable) {
  auto& [client, server] = pair_;
  client->SetWriteDeadline(Clock::now() + 300ms);
  const auto err = fillUntilFailure(client);
  EXPECT_TRUE(err.is(errTimeout())) << err.text();

  // Once the reader drains, writing works again and the bytes arrive.
  client->SetWriteDeadline({});
  auto drained = ex_.spawn([](std::shared_ptr<Conn> s) -> asio::awaitable<std::string> {
    std::vector<std::byte> buf(256 * 1024);
    std::string tail;
    while (tail.find("TAIL") == std::string::npos) {
      auto r = co_await s->Read(buf);
      if (!r || *r == 0) co_return "stream ended early";
      tail = textOf(std::span(buf).first(*r)).substr(*r > 8 ? *r - 8 : 0);
    }
    co_return tail;
  }(server));
  auto wrote = ex_.run(client->Write(bytesOf("TAIL")));
  ASSERT_TRUE(wrote) << wrote.error().text();
  ASSERT_EQ(drained.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(drained.get().ends_with("TAIL"));
}

TEST_P(ConnTable, CloseFromAThirdTaskWakesABlockedReadAndWrite) {
  auto& [client, server] = pair_;
  Executor reader, writer;
  std::byte buf[16];
  auto read = reader.spawn(client->Read(buf));
  auto write = writer.spawn([](std::shared_ptr<Conn> c) -> asio::awaitable<base::Result<std::size_t>> {
    const auto big = pattern(64 << 20);
    co_return co_await c->Write(big);
  }(client));
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(write.wait_for(100ms), std::future_status::timeout) << "a 64 MiB write finished with nobody reading";

  ASSERT_TRUE(ex_.run(client->Close()));
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(read.get().error().is(errClosed()));
  EXPECT_TRUE(write.get().error().is(errClosed()));

  EXPECT_TRUE(ex_.run(client->Close()).error().is(errClosed()));
  EXPECT_TRUE(ex_.run(client->Read(buf)).error().is(errClosed()));
  EXPECT_TRUE(ex_.run(client->Write(bytesOf("x"))).error().is(errClosed()));
  // The peer sees the end (or a reset when unread bytes were dropped), never a hang.
  server->SetReadDeadline(Clock::now() + 10s);
  std::vector<std::byte> sink(1 << 20);
  for (;;) {
    auto r = ex_.run(server->Read(sink));
    if (!r) {
      EXPECT_FALSE(r.error().is(errTimeout()));
      break;
    }
    if (*r == 0) break;
  }
  pair_.client = nullptr;
}

TEST_P(ConnTable, CompletionsRunOnTheCallersExecutor) {
  auto& [client, server] = pair_;
  Executor other;
  auto seen = other.spawn([](std::shared_ptr<Conn> c) -> asio::awaitable<std::thread::id> {
    std::byte buf[4];
    auto r = co_await c->Read(buf);
    if (!r) co_return std::thread::id{};
    auto w = co_await c->Write(std::span<const std::byte>(buf, *r));
    if (!w) co_return std::thread::id{};
    co_return std::this_thread::get_id();
  }(client));
  ASSERT_TRUE(ex_.run(server->Write(bytesOf("ping"))));
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get(), other.threadId());
  auto echoed = ex_.run(readExactly(*server, 4));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(textOf(*echoed), "ping");
}

INSTANTIATE_TEST_SUITE_P(BothNetworks, ConnTable, ::testing::Values("os", "stack"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netstack::testing
