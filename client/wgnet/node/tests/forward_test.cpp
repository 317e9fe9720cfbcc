// The forwarders on the system's loopback sockets: TCP piped to an echo with
// its half-close, a failed dial, a cancelled listener that leaves its piped
// connections running, UDP flows that end when quiet, the accept back-off
// and listening with retries.
#include "wgnet/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "fixtures/socat_echo.hpp"
#include "netstack/os_net.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Runs `body` on a one-thread loop to its end (at most 20 s).
void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context io(1);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
        io.stop();
      },
      asio::detached);
  io.run_for(20s);
  EXPECT_TRUE(done) << "did not end in time";
}

DialFunc dialTo(std::string network, std::string address, int* dials = nullptr) {
  return [=](base::Context ctx) -> asio::awaitable<base::Result<std::shared_ptr<netstack::Conn>>> {
    if (dials) ++*dials;
    co_return co_await netstack::osDial(ctx, network, address);
  };
}

// Reads until the peer ends its stream (or `limit` bytes came).
asio::awaitable<std::string> readAll(netstack::Conn& c, std::size_t limit = 1 << 20) {
  std::string out;
  std::vector<std::byte> buf(4096);
  while (out.size() < limit) {
    auto n = co_await c.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// A loopback listener served by ServeTCP under `ctx`; its address, empty
// when it could not open.
asio::awaitable<std::string> serveTCPOnLoopback(base::Context ctx, DialFunc dial, DialErrFunc onErr = {},
                                                std::int64_t maxConns = kMaxConnsPerListener) {
  auto listener = co_await netstack::osListen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(listener);
  if (!listener) co_return std::string();
  const auto addr = (*listener)->Addr().text();
  asio::co_spawn(co_await asio::this_coro::executor,
                 ServeTCP(std::move(ctx), *listener, std::move(dial), std::move(onErr), maxConns), asio::detached);
  co_return addr;
}

TEST(Forward, TCPIsPipedWithItsHalfCloseAndOutlivesItsListener) {
  if (auto why = fixtures::SocatEcho::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto echo = fixtures::SocatEcho::start(fixtures::SocatEcho::Proto::TCP);
  ASSERT_TRUE(echo) << echo.error().text();
  run([&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = base::withCancel(base::Context());
    const auto addr = co_await serveTCPOnLoopback(ctx, dialTo("tcp", echo->hostPort()));
    if (addr.empty()) co_return;

    auto a = co_await netstack::osDial(base::Context(), "tcp", addr);
    auto b = co_await netstack::osDial(base::Context(), "tcp", addr);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_TRUE(co_await (*a)->Write(bytesOf("hello")));
    EXPECT_TRUE(co_await (*a)->CloseWrite());
    EXPECT_EQ(co_await readAll(**a), "hello");  // the echo's end came back through the pipe

    // The listener goes with its context; a connection already piped stays.
    cancel();
    co_await detail::sleepFor(base::Context(), 50ms);
    auto refused = co_await netstack::osDial(base::Context(), "tcp", addr);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(co_await (*b)->Write(bytesOf("still")));
    EXPECT_TRUE(co_await (*b)->CloseWrite());
    EXPECT_EQ(co_await readAll(**b), "still");
  });
}

TEST(Forward, ConnectionsBeyondTheCapAreClosedAtOnceUntilOneEnds) {
  if (auto why = fixtures::SocatEcho::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto echo = fixtures::SocatEcho::start(fixtures::SocatEcho::Proto::TCP);
  ASSERT_TRUE(echo) << echo.error().text();
  run([&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = base::withCancel(base::Context());
    const auto addr = co_await serveTCPOnLoopback(ctx, dialTo("tcp", echo->hostPort()), {}, 2);
    if (addr.empty()) co_return;
    auto echoes = [&](netstack::Conn& c) -> asio::awaitable<bool> {
      if (!co_await c.Write(bytesOf("x"))) co_return false;
      std::vector<std::byte> b(8);
      c.SetReadDeadline(netstack::Clock::now() + 3s);
      auto n = co_await c.Read(b);
      co_return n&&* n == 1;
    };
    auto one = co_await netstack::osDial(base::Context(), "tcp", addr);
    auto two = co_await netstack::osDial(base::Context(), "tcp", addr);
    EXPECT_TRUE(one && two && co_await echoes(**one) && co_await echoes(**two));
    auto three = co_await netstack::osDial(base::Context(), "tcp", addr);
    EXPECT_TRUE(three);
    if (three) {
      EXPECT_FALSE(co_await echoes(**three)) << "a third connection was served";
    }
    // One ends: the next is served again.
    (void)co_await (*one)->Close();
    co_await detail::sleepFor(base::Context(), 100ms);
    auto four = co_await netstack::osDial(base::Context(), "tcp", addr);
    EXPECT_TRUE(four && co_await echoes(**four));
    cancel();
  });
}

TEST(Forward, AFailedDialClosesTheClientAndIsReported) {
  run([&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = base::withCancel(base::Context());
    std::vector<std::string> errors;
    DialFunc refuse = [](base::Context) -> asio::awaitable<base::Result<std::shared_ptr<netstack::Conn>>> {
      co_return base::fail("erisilebilir paylasim bulunamadi: db");
    };
    DialErrFunc record = [&](const base::Error& e) { errors.push_back(e.text()); };
    const auto addr = co_await serveTCPOnLoopback(ctx, refuse, record);
    if (addr.empty()) co_return;
    auto c = co_await netstack::osDial(base::Context(), "tcp", addr);
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ(co_await readAll(**c), "");
    }
    EXPECT_EQ(errors, std::vector<std::string>{"erisilebilir paylasim bulunamadi: db"});
    cancel();
  });
}

TEST(Forward, UDPFlowsAnswerTheirClientAndEndWhenQuiet) {
  if (auto why = fixtures::SocatEcho::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto echo = fixtures::SocatEcho::start(fixtures::SocatEcho::Proto::UDP);
  ASSERT_TRUE(echo) << echo.error().text();
  run([&]() -> asio::awaitable<void> {
    auto sock = co_await netstack::osListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(sock);
    if (!sock) co_return;
    const auto addr = (*sock)->LocalAddr().text();
    auto [ctx, cancel] = base::withCancel(base::Context());
    int dials = 0;
    asio::co_spawn(co_await asio::this_coro::executor,
                   ServeUDP(ctx, *sock, dialTo("udp", echo->hostPort(), &dials), {}, 300ms), asio::detached);

    auto client = co_await netstack::osDial(base::Context(), "udp", addr);
    EXPECT_TRUE(client);
    if (!client) co_return;
    std::vector<std::byte> buf(2048);
    for (std::string_view msg : {"one", "two"}) {
      EXPECT_TRUE(co_await (*client)->Write(bytesOf(msg)));
      (*client)->SetReadDeadline(netstack::Clock::now() + 3s);
      auto n = co_await (*client)->Read(buf);
      EXPECT_TRUE(n);
      if (n) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), msg);
      }
    }
    EXPECT_EQ(dials, 1) << "one flow per client";

    // Quiet on both sides beyond the idle time: the next datagram dials anew.
    co_await detail::sleepFor(base::Context(), 900ms);
    EXPECT_TRUE(co_await (*client)->Write(bytesOf("three")));
    (*client)->SetReadDeadline(netstack::Clock::now() + 3s);
    EXPECT_TRUE(co_await (*client)->Read(buf));
    EXPECT_EQ(dials, 2);
    cancel();
  });
}

TEST(Forward, AcceptFailuresBackOffAndWarnAtMostEveryTenSeconds) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink});
  acceptRetry r;
  const auto t0 = std::chrono::steady_clock::now();
  const base::Error err("accept: too many open files");
  std::vector<std::chrono::nanoseconds> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(r.next(&log, "paylasim:db", err, t0 + i * 1s));
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s}));
  EXPECT_EQ(sink->linesWith("dinleyici baglanti kabul edemedi, yeniden denenecek").size(), 1u);
  r.next(&log, "paylasim:db", err, t0 + 10s);
  const auto lines = sink->linesWith("dinleyici baglanti kabul edemedi, yeniden denenecek");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("dinleyici=paylasim:db"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("bekleme=1s"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("bastirilan=9"), std::string::npos) << lines[1];
  // A success starts the back-off over.
  r.delay = {};
  EXPECT_EQ(r.next(nullptr, "x", err), 5ms);
}

TEST(Forward, ListeningIsTriedFiveTimesOrUntilTheContextEnds) {
  run([&]() -> asio::awaitable<void> {
    auto busy = co_await netstack::osListen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(busy);
    if (!busy) co_return;
    const auto started = std::chrono::steady_clock::now();
    auto again = co_await listenRetry(base::Context(), "tcp", (*busy)->Addr().text());
    EXPECT_FALSE(again);
    // 100 + 200 + 400 + 800 ms between the five tries.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);

    int tries = 0;
    auto [ctx, cancel] = base::withTimeout(base::Context(), 250ms);
    std::function<asio::awaitable<base::Result<int>>()> failing = [&]() -> asio::awaitable<base::Result<int>> {
      ++tries;
      co_return base::fail("busy");
    };
    auto cut = co_await retryListen(ctx, failing);
    EXPECT_FALSE(cut);
    EXPECT_TRUE(cut.error().is(base::errDeadlineExceeded)) << cut.error().text();
    EXPECT_EQ(tries, 2);  // at 0 and after 100 ms; the context ends in the 200 ms wait
    cancel();
  });
}

}  // namespace
}  // namespace wgnet
