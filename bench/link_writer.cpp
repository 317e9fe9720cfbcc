// The batched link writer over a plain loopback WebSocket: throughput with 1,
// 8 and 64 concurrent senders of 64 KiB frames (baseline: the same frames
// written straight to the link, one at a time), and the delay of a pong sent
// while 8 MiB of frames are queued. The receiver drains at full speed on its
// own thread.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "link/batch_writer.hpp"
#include "link/link.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using agent::link::BatchWriter;
using agent::link::MessageKind;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFrame = 64 * 1024;

// Reads and drops everything; notes when each text message (a pong) arrived.
class Receiver {
 public:
  Receiver() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Receiver() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/_tunnel/v1/connect";
  }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::map<int, Clock::time_point> pongs() {
    std::lock_guard lock(mu_);
    return pongs_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(8 << 20);
    auto [ec] = co_await ws.async_accept(kTuple);
    if (ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buf, kTuple);
      if (rec) co_return;
      bytes_.fetch_add(n, std::memory_order_relaxed);
      if (ws.got_text()) {
        const auto now = Clock::now();
        const int id = std::stoi(beast::buffers_to_string(buf.data()));
        std::lock_guard lock(mu_);
        pongs_[id] = now;
      }
      buf.consume(buf.size());
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mu_;
  std::map<int, Clock::time_point> pongs_;
};

std::shared_ptr<agent::link::Link> connect(asio::io_context& io, const Receiver& receiver) {
  agent::link::DialRequest req;
  req.url = receiver.url();
  req.token = "bench";
  auto future = asio::co_spawn(io, agent::link::dial(base::Context::background(), req), asio::use_future);
  io.restart();
  io.run();
  auto link = future.get();
  if (!link) {
    std::fprintf(stderr, "dial: %s\n", link.error().err.text().c_str());
    std::exit(1);
  }
  return *link;
}

void waitForBytes(const Receiver& receiver, std::uint64_t target) {
  while (receiver.bytes() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

double throughput(int senders, std::uint64_t total, bool direct) {
  Receiver receiver;
  asio::io_context io;
  auto link = connect(io, receiver);
  auto writer = BatchWriter::make(link);
  const std::vector<std::uint8_t> frame(kFrame, 0x5a);
  const std::uint64_t perSender = total / senders / kFrame;
  std::atomic<int> failures{0};

  const auto start = Clock::now();
  for (int s = 0; s < senders; ++s) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::uint64_t i = 0; i < perSender; ++i) {
            base::Result<void> r;
            if (direct) {
              r = co_await link->writeMessage(MessageKind::Binary, frame, std::nullopt);
            } else {
              r = co_await writer->write(base::Context::background(), MessageKind::Binary, frame,
                                         agent::link::kFrameWriteTimeout, false);
            }
            if (!r) ++failures;
          }
        },
        asio::detached);
  }
  io.restart();
  io.run();
  waitForBytes(receiver, perSender * senders * kFrame);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) std::fprintf(stderr, "%d sends failed\n", failures.load());
  link->closeNow();
  return double(perSender * senders * kFrame) / seconds / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

void pongDelay() {
  Receiver receiver;
  asio::io_context io;
  auto link = connect(io, receiver);
  auto writer = BatchWriter::make(link);
  const std::vector<std::uint8_t> frame(kFrame, 0x5a);
  bool stop = false;
  // 160 senders keep the ordinary lane at its 8 MiB ceiling.
  for (int s = 0; s < 160; ++s) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!stop) {
            co_await writer->write(base::Context::background(), MessageKind::Binary, frame,
                                   agent::link::kFrameWriteTimeout, false);
          }
        },
        asio::detached);
  }
  constexpr int kPongs = 400;
  std::vector<double> written;
  std::vector<Clock::time_point> sent(kPongs);
  std::uint64_t queuedSum = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < kPongs; ++i) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(kTuple);
          const std::string text = std::to_string(i);
          queuedSum += writer->queuedBytes();
          sent[i] = Clock::now();
          auto r = co_await writer->write(base::Context::background(), MessageKind::Text, base::asBytes(text),
                                          agent::link::kTextWriteTimeout, true);
          if (!r) std::fprintf(stderr, "pong: %s\n", r.error().text().c_str());
          written.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count());
        }
        stop = true;
      },
      asio::detached);
  io.restart();
  io.run();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> received;
  for (const auto& [id, at] : receiver.pongs()) {
    received.push_back(std::chrono::duration<double, std::milli>(at - sent[id]).count());
  }
  std::printf("pong behind a full lane: mean queued %.2f MiB at send\n", double(queuedSum) / kPongs / (1 << 20));
  std::printf("  written (writer returned): p50 %.3f ms  p99 %.3f ms\n", percentile(written, 0.5),
              percentile(written, 0.99));
  if (!received.empty()) {
    std::printf("  received by the peer:      p50 %.3f ms  p99 %.3f ms  (%zu of %d)\n", percentile(received, 0.5),
                percentile(received, 0.99), received.size(), kPongs);
  }
  link->closeNow();
}

}  // namespace

int main() {
  constexpr std::uint64_t kTotal = 2ull << 30;
  const double baseline = throughput(1, kTotal, true);
  std::printf("direct link writes, 1 sender (baseline): %8.0f MB/s\n", baseline);
  for (int senders : {1, 8, 64}) {
    const double mbps = throughput(senders, kTotal, false);
    std::printf("batched writer, %2d sender(s) x 64 KiB:   %8.0f MB/s  (%.2fx baseline)\n", senders, mbps,
                mbps / baseline);
  }
  pongDelay();
  return 0;
}
