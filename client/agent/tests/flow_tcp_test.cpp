// Write queues and credit over real loopback TCP connections.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "flow/flow_conn.hpp"
#include "flow/session_flow.hpp"
#include "flow/tcp_conn.hpp"
#include "flow_test_util.hpp"

namespace {

using namespace flowtest;
using tcp = asio::ip::tcp;

constexpr std::int64_t KiB = 1024;

struct TcpFlowTest : ::testing::Test {
  asio::io_context io;
  std::vector<base::Error> failures;
  std::int64_t granted = 0;
  agent::sessionFlow flow{io.get_executor(),
                          [this](std::uint64_t, std::int64_t amount) -> asio::awaitable<base::Result<void>> {
                            granted += amount;
                            co_return base::Result<void>();
                          },
                          agent::FlowTimings{.LocalWrite = 200ms}};
  agent::writeQueue::failFn onFail = [this](base::Error err) { failures.push_back(std::move(err)); };
  std::shared_ptr<agent::tcpConn> local;  // ours: the agent's end
  tcp::socket peer{io};                   // the local service

  // `smallBuffers` shrinks the kernel's buffers so that a peer that reads
  // nothing stalls our writes quickly.
  void connect(bool smallBuffers) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (smallBuffers) acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    tcp::socket ours(io);
    if (smallBuffers) {
      ours.open(tcp::v4());
      ours.set_option(asio::socket_base::send_buffer_size(4096));
    }
    ours.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    local = std::make_shared<agent::tcpConn>(std::move(ours));
  }
};

TEST_F(TcpFlowTest, DataThenHalfCloseReachTheLocalServiceWhileItCanStillAnswer) {
  connect(false);
  auto fc = agent::newFlowConn(local, 3, true, true);
  auto q = flow.newLocalWriteQueue(fc, onFail);
  std::string sent;
  for (int i = 0; i < 300; ++i) {
    base::Bytes chunk(4 * KiB, static_cast<std::uint8_t>('a' + i % 26));
    sent.append(chunk.begin(), chunk.end());
    ASSERT_TRUE(q->push(std::move(chunk)));
  }
  fc->setPeerEOF();
  q->finish();

  // The local service reads everything up to the end of stream, then answers.
  std::string got;
  bool eof = false;
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(64 * KiB);
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.append(buf.data(), n);
      if (ec) {
        eof = ec == asio::error::eof;
        break;
      }
    }
    co_await asio::async_write(peer, asio::buffer(std::string_view("answer")), asio::use_awaitable);
    peer.shutdown(tcp::socket::shutdown_send);
  };
  asio::co_spawn(io, reader(), asio::detached);
  ASSERT_TRUE(pumpUntil(io, [&] { return eof; }));
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(fc->finDone().fired());
  EXPECT_TRUE(fc->peerEOF());
  EXPECT_EQ(granted, 2 * 1024 * 1024);

  std::array<std::uint8_t, 16> buf{};
  auto answer = spawn(io, fc->readSome(buf));
  ASSERT_TRUE(pumpUntil(io, [&] { return answer->has_value(); }));
  ASSERT_TRUE(answer->value());
  EXPECT_EQ(base::asText(std::span(buf).first(answer->value().value())), "answer");
  auto end = spawn(io, fc->readSome(buf));
  ASSERT_TRUE(pumpUntil(io, [&] { return end->has_value(); }));
  ASSERT_FALSE(end->value());
  EXPECT_TRUE(end->value().error().is(agent::errEOF));
  EXPECT_TRUE(failures.empty());
  q->stop();
  fc->close();
}

TEST_F(TcpFlowTest, ALocalServiceThatReadsNothingFailsTheQueueWithTheTimeOut) {
  connect(true);
  auto q = flow.newLocalWriteQueue(local, onFail);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q->push(base::Bytes(64 * KiB)));
  ASSERT_TRUE(pumpUntil(io, [&] { return !failures.empty(); }));
  EXPECT_EQ(failures[0].text(), "yerel servise yazim zaman asimina ugradi");
  EXPECT_TRUE(q->stopped());
  EXPECT_EQ(granted, 0);
  local->close();
}

}  // namespace
