#include "node_relay_traffic.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <span>

namespace bench::relay {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPatternSize = 1 << 20;
constexpr std::size_t kChunk = 256 << 10;
constexpr std::size_t kMessage = 64;
constexpr int kWarmEchoes = 50;

// Both ends derive the same bytes, so the sink can tell a lost, repeated or
// reordered piece from the right one at any offset of the stream.
const std::vector<std::byte>& pattern() {
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> b(kPatternSize);
    std::mt19937_64 rng(0x5eed);
    for (auto& x : b) x = static_cast<std::byte>(rng());
    return b;
  }();
  return bytes;
}

// Whether `got` is the pattern's bytes from stream offset `at` on.
bool matchesPattern(std::uint64_t at, std::span<const std::byte> got) {
  const auto& p = pattern();
  while (!got.empty()) {
    const std::size_t from = at % kPatternSize;
    const std::size_t n = std::min(got.size(), kPatternSize - from);
    if (std::memcmp(got.data(), p.data() + from, n) != 0) return false;
    got = got.subspan(n);
    at += n;
  }
  return true;
}

asio::awaitable<base::Result<void>> readExact(netstack::Conn& c, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto got = co_await c.Read(buf);
    if (!got) co_return base::fail(got.error());
    if (*got == 0) co_return base::fail("the peer ended the stream early");
    buf = buf.subspan(*got);
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> writeAll(netstack::Conn& c, std::span<const std::byte> buf) {
  while (!buf.empty()) {
    auto put = co_await c.Write(buf);
    if (!put) co_return base::fail(put.error());
    buf = buf.subspan(*put);
  }
  co_return base::Result<void>();
}

asio::awaitable<void> sinkBulk(netstack::Conn& c) {
  std::uint64_t left = 0;
  if (!co_await readExact(c, std::as_writable_bytes(std::span(&left, 1)))) co_return;
  std::vector<std::byte> buf(kChunk);
  std::uint64_t at = 0;
  bool intact = true;
  while (left > 0) {
    auto got = co_await c.Read(std::span(buf).first(std::min<std::uint64_t>(buf.size(), left)));
    if (!got || *got == 0) co_return;
    intact = intact && matchesPattern(at, std::span(buf).first(*got));
    at += *got;
    left -= *got;
  }
  const std::byte answer = static_cast<std::byte>(intact ? 'k' : 'x');
  (void)co_await writeAll(c, std::span(&answer, 1));
}

asio::awaitable<void> sinkEcho(netstack::Conn& c) {
  std::byte msg[kMessage];
  while (co_await readExact(c, msg) && co_await writeAll(c, msg)) {
  }
}

asio::awaitable<void> serveOne(std::shared_ptr<netstack::Conn> c) {
  std::byte mode{};
  if (co_await readExact(*c, std::span(&mode, 1))) {
    if (mode == std::byte{'S'}) co_await sinkBulk(*c);
    if (mode == std::byte{'E'}) co_await sinkEcho(*c);
  }
  (void)co_await c->Close();
}

asio::awaitable<base::Result<void>> sendOneStream(Dial dial, std::uint64_t bytes) {
  auto c = co_await dial();
  if (!c) co_return base::fail(c.error());
  auto& conn = **c;
  const std::byte mode{'S'};
  auto ok = co_await writeAll(conn, std::span(&mode, 1));
  if (ok) ok = co_await writeAll(conn, std::as_bytes(std::span(&bytes, 1)));
  const auto& p = pattern();
  for (std::uint64_t at = 0; ok && at < bytes;) {
    const std::size_t from = at % kPatternSize;
    const std::size_t n = std::min<std::uint64_t>({kChunk, kPatternSize - from, bytes - at});
    ok = co_await writeAll(conn, std::span(p).subspan(from, n));
    at += n;
  }
  std::byte answer{};
  if (ok) ok = co_await readExact(conn, std::span(&answer, 1));
  (void)co_await conn.Close();
  if (!ok) co_return base::fail(ok.error());
  if (answer != std::byte{'k'}) co_return base::fail("the sink found the bytes it received corrupted");
  co_return base::Result<void>();
}

}  // namespace

asio::awaitable<void> serveSink(std::shared_ptr<netstack::Listener> listener) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    asio::co_spawn(ex, serveOne(std::move(*c)), asio::detached);
  }
}

asio::awaitable<base::Result<double>> sendBulk(Dial dial, int streams, std::uint64_t bytes) {
  const auto ex = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : allDone(ex, Clock::time_point::max()) {}
    asio::steady_timer allDone;
    int left = 0;
    std::optional<base::Error> firstError;
  };
  auto shared = std::make_shared<Shared>(ex);
  shared->left = streams;
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    const std::uint64_t share = bytes / streams + (i == 0 ? bytes % streams : 0);
    // The streams run on this coroutine's executor, one handler at a time,
    // as the sink's connections do.
    asio::co_spawn(ex, sendOneStream(dial, share), [shared](std::exception_ptr e, base::Result<void> r) {
      if (e && !shared->firstError) shared->firstError = base::Error("a sending stream threw");
      if (!e && !r && !shared->firstError) shared->firstError = r.error();
      if (--shared->left == 0) shared->allDone.cancel();
    });
  }
  boost::system::error_code ignored;
  while (shared->left > 0) co_await shared->allDone.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (shared->firstError) co_return base::fail(*shared->firstError);
  co_return seconds;
}

asio::awaitable<base::Result<std::vector<double>>> echoRoundTrips(Dial dial, int count) {
  auto c = co_await dial();
  if (!c) co_return base::fail(c.error());
  auto& conn = **c;
  const std::byte mode{'E'};
  auto ok = co_await writeAll(conn, std::span(&mode, 1));
  std::vector<double> us;
  std::byte msg[kMessage], back[kMessage];
  for (int i = 0; ok && i < count + kWarmEchoes; ++i) {
    std::memset(msg, i & 0xff, sizeof msg);
    const auto t0 = Clock::now();
    ok = co_await writeAll(conn, msg);
    if (ok) ok = co_await readExact(conn, back);
    if (ok && std::memcmp(msg, back, sizeof msg) != 0) ok = base::fail("an echo came back changed");
    if (i >= kWarmEchoes) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)co_await conn.Close();
  if (!ok) co_return base::fail(ok.error());
  std::sort(us.begin(), us.end());
  co_return us;
}

}  // namespace bench::relay
