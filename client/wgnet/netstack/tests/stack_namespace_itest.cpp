// The stack on a kernel TUN inside the test process's own network namespace,
// with kernel programs and sockets as its peers on 10.99.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/nginx.hpp"
#include "fixtures/socat_echo.hpp"
#include "netstack/os_net.hpp"
#include "netstack_fixture/namespace.hpp"
#include "netstack_fixture/tun_peer.hpp"
#include "netstack_support.hpp"

namespace netstack::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Entered before any thread of the process starts.
const std::string kNoNamespace = fixture::enterNetNamespace();

std::size_t rssBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

class StackOnTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
    fixture::TunPeerOptions options;
    options.stack.udpQueue = 8;
    auto peer = fixture::TunPeer::start(options);
    ASSERT_TRUE(peer) << peer.error().text();
    peer_ = std::move(*peer);
  }
  void TearDown() override { peer_.reset(); }

  Stack& stack() { return peer_->stack(); }
  std::string kernelAt(std::uint16_t port) { return peer_->kernelAddress() + ":" + std::to_string(port); }

  Executor ex_;
  std::unique_ptr<fixture::TunPeer> peer_;
};

TEST_F(StackOnTun, KernelPingIsAnswered) {
  const auto ping = fixtures::runShell("ping -c 2 -i 0.2 -W 2 " + peer_->stackAddress());
  EXPECT_EQ(ping.exit, 0) << ping.output;
}

TEST_F(StackOnTun, CurlReachesAListenerOnTheStack) {
  auto listener = ex_.run(stack().ListenTCP(8080));
  ASSERT_TRUE(listener) << listener.error().text();
  auto served = ex_.spawn([](std::shared_ptr<Listener> l) -> asio::awaitable<std::string> {
    auto c = co_await l->Accept();
    if (!c) co_return "accept: " + c.error().text();
    std::string request;
    std::vector<std::byte> buf(4096);
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await (*c)->Read(buf);
      if (!r || *r == 0) co_return "request cut short";
      request += textOf(std::span(buf).first(*r));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nhello, kernel";
    auto w = co_await (*c)->Write(bytesOf(answer));
    if (!w) co_return "write: " + w.error().text();
    (void)co_await (*c)->Close();
    co_return request.substr(0, request.find("\r\n"));
  }(*listener));
  auto curl = fixtures::runCurl({"-sS", "--max-time", "10", "http://" + peer_->stackAddress() + ":8080/hi"},
                                {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(curl.exit, 0);
  EXPECT_EQ(curl.body, "hello, kernel");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), "GET /hi HTTP/1.1");
}

TEST_F(StackOnTun, StackDialsNginx) {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) GTEST_SKIP() << why;
  fixtures::NginxOptions options;
  options.files = {{"blob", 300000}};
  options.allAddresses = true;
  auto nginx = fixtures::Nginx::start(options);
  ASSERT_TRUE(nginx) << nginx.error().text();
  auto c = ex_.run(stack().DialContext(base::Context(), "tcp", kernelAt(nginx->httpPort())));
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(ex_.run((*c)->Write(bytesOf("GET /files/blob HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))));
  auto answer = ex_.run(readAll(**c));
  ASSERT_TRUE(answer) << answer.error().text();
  const auto text = textOf(*answer);
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK")) << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with(fixtures::Nginx::expectedContent(300000)));
}

TEST_F(StackOnTun, SixteenMiBEachWayThroughAKernelEchoAndThePeerSeesCloseWrite) {
  if (auto why = fixtures::SocatEcho::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto echo = fixtures::SocatEcho::start(fixtures::SocatEcho::Proto::TCP, true);
  ASSERT_TRUE(echo) << echo.error().text();
  auto c = ex_.run(stack().DialContext(base::Context(), "tcp", kernelAt(echo->port())));
  ASSERT_TRUE(c) << c.error().text();
  const auto data = pattern(16 << 20, 3);
  Executor reader;
  auto back = reader.spawn(readAll(**c));  // ends only when the echo ends its side
  auto wrote = ex_.run((*c)->Write(data), 120s);
  ASSERT_TRUE(wrote) << wrote.error().text();
  ASSERT_TRUE(ex_.run((*c)->CloseWrite()));
  ASSERT_EQ(back.wait_for(120s), std::future_status::ready);
  auto got = back.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST_F(StackOnTun, UdpThroughAKernelEcho) {
  if (auto why = fixtures::SocatEcho::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto echo = fixtures::SocatEcho::start(fixtures::SocatEcho::Proto::UDP, true);
  ASSERT_TRUE(echo) << echo.error().text();
  auto c = ex_.run(stack().DialContext(base::Context(), "udp", kernelAt(echo->port())));
  ASSERT_TRUE(c) << c.error().text();
  std::byte buf[2048];
  (*c)->SetReadDeadline(Clock::now() + 5s);
  for (const std::string& text : {std::string("one datagram"), std::string(1200, 'u')}) {
    ASSERT_TRUE(ex_.run((*c)->Write(bytesOf(text))));
    auto r = ex_.run((*c)->Read(buf));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(textOf(std::span(buf).first(*r)), text);
  }
}

TEST_F(StackOnTun, ASlowReaderStallsTheKernelSenderWhileOurMemoryStaysBounded) {
  auto listener = ex_.run(stack().ListenTCP(9000));
  ASSERT_TRUE(listener);
  auto accepted = ex_.spawn((*listener)->Accept());
  auto sender = ex_.run(osDial(base::Context(), "tcp", peer_->stackAddress() + ":9000"));
  ASSERT_TRUE(sender) << sender.error().text();
  auto reader = accepted.get();
  ASSERT_TRUE(reader);

  const auto chunk = pattern(256 << 10);
  const auto before = rssBytes();
  std::size_t sent = 0;
  (*sender)->SetWriteDeadline(Clock::now() + 1s);
  for (;;) {
    auto w = ex_.run((*sender)->Write(chunk));
    if (!w) {
      EXPECT_TRUE(w.error().is(errTimeout())) << w.error().text();
      break;
    }
    sent += *w;
    ASSERT_LT(sent, std::size_t{16} << 20) << "the sender never stalled";
  }
  const auto growth = rssBytes() - std::min(before, rssBytes());
  // What we hold for a reader that takes nothing is its window (1 MiB) and
  // lwIP's bookkeeping, not what the sender would like to send (16 MiB).
  // AddressSanitizer keeps freed blocks in quarantine and counts shadow pages,
  // so its builds get more room below that.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kMaxGrowth = std::size_t{10} << 20;
#else
  constexpr std::size_t kMaxGrowth = std::size_t{6} << 20;
#endif
  EXPECT_LT(growth, kMaxGrowth) << "RSS grew by " << growth;

  // Once the reader takes bytes, the window opens and the sender goes on:
  // everything sent so far and one more chunk arrive. How much went out
  // before the stall depends on the kernel's buffers and the machine's load.
  auto drained = ex_.spawn(readExactly(**reader, sent + chunk.size()));
  (*sender)->SetWriteDeadline(Clock::now() + 10s);
  auto more = ex_.run((*sender)->Write(chunk));
  EXPECT_TRUE(more) << more.error().text();
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready) << sent << " bytes sent before the stall";
  EXPECT_TRUE(drained.get());
}

TEST_F(StackOnTun, ExcessKernelDatagramsAreDroppedAndCounted) {
  auto sink = ex_.run(stack().ListenUDP(5353));
  ASSERT_TRUE(sink);
  auto kernel = ex_.run(osListenPacket("udp", kernelAt(0)));
  ASSERT_TRUE(kernel) << kernel.error().text();
  const auto to = parseEndpoint(peer_->stackAddress() + ":5353");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(ex_.run((*kernel)->WriteTo(bytesOf("flood"), *to)));
  const auto until = Clock::now() + 5s;
  while (stack().counters().udpDropped < 32 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stack().counters().udpDropped, 32u);
  std::byte buf[64];
  (*sink)->SetReadDeadline(Clock::now() + 200ms);
  int read = 0;
  while (ex_.run((*sink)->ReadFrom(buf))) ++read;
  EXPECT_EQ(read, 8);
}

}  // namespace
}  // namespace netstack::testing
