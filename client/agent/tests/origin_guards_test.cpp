// Local target guards and request rules: which hosts, addresses, ports, paths
// and header fields may reach a local service, and the guarded dial that
// connects only to addresses it checked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "flow/local_conn.hpp"
#include "io_test_util.hpp"
#include "origin/guards.hpp"
#include "origin/request_rules.hpp"
#include "tunnels/local_url.hpp"

namespace agent::origin {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;
using Headers = std::map<std::string, std::vector<std::string>>;

TEST(OriginGuards, BlockedTargetHosts) {
  char hostname[256] = {};
  ASSERT_EQ(gethostname(hostname, sizeof hostname - 1), 0);
  const struct {
    std::string host;
    bool blocked;
  } cases[] = {
      {"169.254.169.254", true},
      {"  169.254.169.254\t", true},
      {"0.0.0.0", true},
      {"::", true},
      {"fe80::1", true},
      {"FE80::abcd:1", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:0.0.0.0", true},
      // IPv4 carried in the compatible form and through the NAT64 prefix.
      {"::169.254.169.254", true},
      {"::a9fe:a9fe", true},
      {"64:ff9b::169.254.169.254", true},
      {"64:FF9B::a9fe:a9fe", true},
      {"64:ff9b::0.0.0.0", true},
      {"64:ff9b::224.0.0.251", true},
      {"::127.0.0.1", false},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b:1::a9fe:a9fe", false},  // outside the well-known /96
      {"::2", false},
      {"224.0.0.251", true},
      {"ff02::1", true},
      {"metadata.google.internal", true},
      {"METADATA.Google.Internal", true},
      {" Metadata ", true},
      {"instance-data", true},
      {"127.0.0.1", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"192.168.1.10", false},
      {"fd00::1", false},
      {"224.0.1.1", false},   // multicast, but not link-local
      {"ff05::1", false},     // site-local scope
      {"localhost", false},
      {hostname, false},
      {"metadata.example.com", false},
      {"169.254.169.254.nip.io", false},  // a name: not resolved here
  };
  for (const auto& c : cases) EXPECT_EQ(isBlockedTargetHost(c.host), c.blocked) << "host " << c.host;
}

TEST(OriginGuards, BlockedIPIncludesAnAbsentAddress) {
  EXPECT_TRUE(isBlockedIP(std::nullopt));
  EXPECT_TRUE(isBlockedIP(make_address("169.254.0.1")));
  EXPECT_FALSE(isBlockedIP(make_address("169.255.0.1")));
  EXPECT_TRUE(isBlockedIP(make_address("febf::1")));   // last of fe80::/10
  EXPECT_FALSE(isBlockedIP(make_address("fec0::1")));  // just past it
}

TEST(OriginGuards, SensitivePorts) {
  for (auto p : {"22", "23", "25", "135", "137", "138", "139", "445", "3306", "3389", "5432", "6379", "27017", "0022"}) {
    EXPECT_TRUE(isSensitivePort(p)) << p;
  }
  for (auto p : {"2222", "80", "443", "8080", "", "ssh", "-22", "65558"}) EXPECT_FALSE(isSensitivePort(p)) << p;
}

TEST(OriginGuards, OnePortRuleForDialAddressesAndURLs) {
  struct tc {
    std::string port;
    bool valid;
  };
  const std::vector<tc> cases = {{"1", true},   {"65535", true}, {"00080", true}, {"0", false},
                                 {"65536", false}, {"", false},  {"8a", false},   {"000080", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(parsePort(c.port).has_value(), c.valid);
    if (!c.port.empty()) {
      EXPECT_EQ(tunnels::parseLocalURL("http://127.0.0.1:" + c.port + "/").has_value(), c.valid);
    }
  }
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("localhost", "80"), "localhost:80");
}

TEST(OriginGuards, LocalPaths) {
  const struct {
    std::string_view path;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/api/v1/items?x=1", true},
      {"/a%20b%0d%0a", true},  // encoded sequences are not raw bytes
      {"/caf\xc3\xa9/\xe6\x97\xa5", true},
      {"", false},
      {"api", false},
      {"//evil.example/x", true},
      {"/x?next=http://evil", false},
      {"/a\\b", false},
      {"/a b", false},
      {"/a\tb", false},
      {"/a\x7f", false},
      {"/a\r\nX-Injected: 1", false},
      {std::string_view("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validLocalPath(c.path), c.valid) << "path " << c.path;
}

TEST(OriginGuards, OriginProtocols) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"h2", "h2"},   {" H2 ", "h2"},     {"H2C", "h2c"},   {"\thttp1\n", "http1"}, {"", "auto"},
      {"auto", "auto"}, {"AUTO", "auto"}, {"http2", "auto"}, {"h3", "auto"},        {"http/1.1", "auto"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeOriginProtocol(in), want) << "input " << in;
}

TEST(OriginGuards, GRPCRequests) {
  const struct {
    Headers headers;
    bool grpc;
  } cases[] = {
      {{{"Content-Type", {"application/grpc"}}}, true},
      {{{"Content-Type", {" Application/GRPC "}}}, true},
      {{{"Content-Type", {"application/grpc ; charset=utf-8"}}}, true},
      {{{"Content-Type", {"application/grpc+proto"}}}, true},
      {{{"content-type", {"application/grpc"}}}, true},
      {{{"Content-Type", {"application/grpc-web"}}}, false},
      {{{"Content-Type", {"application/grpcx"}}}, false},
      {{{"Content-Type", {"application/json"}}}, false},
      {{{"Content-Type", {"text/plain", "application/grpc"}}}, false},  // only the first value counts
      {{{"Content-Type", {}}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const auto& values = c.headers.empty() ? std::vector<std::string>{} : c.headers.begin()->second;
    EXPECT_EQ(isGRPCRequest(c.headers), c.grpc) << (values.empty() ? "<none>" : values.front());
  }
}

// ---- guarded dial ----

struct fakeResolver {
  std::vector<address> answer;
  std::optional<base::Error> err;
  int calls = 0;

  Resolver fn() {
    return [this](base::Context, std::string) -> asio::awaitable<base::Result<std::vector<address>>> {
      ++calls;
      if (err) co_return base::fail(*err);
      co_return answer;
    };
  }
};

class GuardedDial : public ::testing::Test {
 protected:
  GuardedDial() : acceptor(io, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0)) {
    acceptor.non_blocking(true);
    port = std::to_string(acceptor.local_endpoint().port());
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return iotest::runToEnd(io, std::move(op));
  }

  base::Result<asio::ip::tcp::socket> dial(std::string addr, bool portCheck = true) {
    DialOptions o;
    o.portCheck = portCheck;
    o.timeout = std::chrono::milliseconds(2000);
    o.resolve = resolver.fn();
    return run(guardedDialTCP(base::Context::background(), std::move(addr), std::move(o)));
  }

  // Whether a connection reached the listener.
  bool accepted() {
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io);
    acceptor.accept(s, ec);
    return !ec;
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::string port;
  fakeResolver resolver;
};

TEST_F(GuardedDial, SensitivePortsFollowThePortCheck) {
  for (auto p : {"22", "3389", "27017"}) {
    auto r = dial(std::string("svc.test:") + p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), std::string("port korumasi: hassas servis portuna tunelleme engellendi: ") + p);
  }
  EXPECT_EQ(resolver.calls, 0);

  // With the check off (stream tunnels) and for 2222 the dial goes on: the
  // empty answer of the resolver is what stops it.
  auto off = dial("svc.test:22", false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "hedef adres cozumlenemedi: kayit yok");
  auto other = dial("svc.test:2222");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "hedef adres cozumlenemedi: kayit yok");
  EXPECT_EQ(resolver.calls, 2);
}

TEST_F(GuardedDial, BlockedHostsAreRefusedBeforeResolving) {
  const std::pair<std::string, std::string> cases[] = {
      {"169.254.169.254:80", "169.254.169.254"},
      {"[fe80::1]:8080", "fe80::1"},
      {"Metadata.Google.Internal:80", "Metadata.Google.Internal"},
      {"0.0.0.0:" + port, "0.0.0.0"},
  };
  for (const auto& [addr, host] : cases) {
    auto r = dial(addr);
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().text(), "SSRF korumasi: yasakli hedef adres: " + host);
  }
  EXPECT_EQ(resolver.calls, 0);
  EXPECT_FALSE(accepted());
}

TEST_F(GuardedDial, ANameWithAnyBlockedAddressIsRefusedWithoutADial) {
  const std::string prefix = "SSRF korumasi: hedef adres bulut metadata veya link-local IP'ye cozumleniyor: ";
  const struct {
    std::vector<address> answer;
    std::string first;
  } cases[] = {
      {{make_address("169.254.10.10"), make_address("fe80::2")}, "169.254.10.10"},
      {{make_address("127.0.0.1"), make_address("169.254.169.254")}, "169.254.169.254"},
      {{make_address("127.0.0.1"), make_address("fe80::9"), make_address("169.254.1.1")}, "fe80::9"},
      // An IPv4 address spelt as IPv6 is the IPv4 address.
      {{make_address("::ffff:169.254.169.254")}, "169.254.169.254"},
      {{make_address("127.0.0.1"), make_address("0.0.0.0")}, "0.0.0.0"},
      // A translator on the path would take these to the metadata address.
      {{make_address("64:ff9b::a9fe:a9fe")}, "64:ff9b::a9fe:a9fe"},
      {{make_address("::a9fe:a9fe")}, "::169.254.169.254"},
  };
  for (const auto& c : cases) {
    resolver.answer = c.answer;
    auto r = dial("svc.test:" + port);
    ASSERT_FALSE(r) << c.first;
    EXPECT_EQ(r.error().text(), prefix + c.first);
    EXPECT_FALSE(accepted()) << "a blocked name reached the listener";
  }
}

TEST_F(GuardedDial, ResolutionFailures) {
  const base::Error lookupFailed = base::Error::named("lookup svc.test: no such host");
  resolver.err = lookupFailed;
  auto r = dial("svc.test:" + port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hedef adres cozumlenemedi: lookup svc.test: no such host");
  EXPECT_TRUE(r.error().is(lookupFailed));

  resolver.err.reset();
  resolver.answer.clear();
  auto none = dial("svc.test:" + port);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "hedef adres cozumlenemedi: kayit yok");
}

TEST_F(GuardedDial, MalformedAddresses) {
  for (auto addr : {"svc.test", "[::1", "::1:80", "svc.test:"}) {
    auto r = dial(addr);
    EXPECT_FALSE(r) << addr;
  }
  EXPECT_EQ(dial("svc.test").error().text(), "address svc.test: missing port in address");
  EXPECT_EQ(resolver.calls, 0);
}

TEST_F(GuardedDial, ANameConnectsToTheCheckedAddressesInOrder) {
  // The listener is bound to 127.0.0.1 only: 127.0.0.2 refuses, then 127.0.0.1 answers.
  resolver.answer = {make_address("127.0.0.2"), make_address("127.0.0.1")};
  auto r = dial("local.test:" + port);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->remote_endpoint().address(), make_address("127.0.0.1"));
  EXPECT_EQ(r->remote_endpoint().port(), acceptor.local_endpoint().port());
  EXPECT_TRUE(accepted());
}

TEST_F(GuardedDial, WhenEveryAttemptFailsTheLastErrorIsReturned) {
  asio::ip::tcp::acceptor spare(io, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0));
  const std::string freePort = std::to_string(spare.local_endpoint().port());
  spare.close();
  resolver.answer = {make_address("127.0.0.3"), make_address("127.0.0.1")};
  auto r = dial("local.test:" + freePort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + freePort + ": connect: connection refused");

  // A refusal is the dial's own error, never a time-out.
  auto direct = dial("127.0.0.1:" + freePort);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "dial tcp 127.0.0.1:" + freePort + ": connect: connection refused");
  EXPECT_FALSE(direct.error().is(errIOTimeout));
}

TEST_F(GuardedDial, AnAddressIsDialledWithoutTheResolver) {
  auto r = dial("127.0.0.1:" + port);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(resolver.calls, 0);
  EXPECT_TRUE(accepted());
}

TEST_F(GuardedDial, TheSystemResolverFindsLocalhost) {
  auto addrs = run(systemResolver()(base::Context::background(), "localhost"));
  ASSERT_TRUE(addrs) << addrs.error().text();
  ASSERT_FALSE(addrs->empty());
  for (const auto& a : *addrs) EXPECT_TRUE(a.is_loopback()) << a.to_string();

  auto r = run(safeDialContext(base::Context::background(), "localhost:" + port, agent::Timings{}.OriginDial));
  // localhost may list ::1 first; the dial moves on to 127.0.0.1.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(accepted());

  auto missing =
      run(safeDialContext(base::Context::background(), "no-such-host.invalid:" + port, agent::Timings{}.OriginDial));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("hedef adres cozumlenemedi: ")) << missing.error().text();
}

TEST_F(GuardedDial, AlternativeSpellingsOfABlockedAddressAreRefused) {
  const std::string prefix = "SSRF korumasi: hedef adres bulut metadata veya link-local IP'ye cozumleniyor: ";
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0.0.0.0"},
      {"2852039166", "169.254.169.254"},
      {"0xa9fea9fe", "169.254.169.254"},
      {"0251.0376.0251.0376", "169.254.169.254"},
      {"169.254.43518", "169.254.169.254"},
  };
  for (const auto& [host, resolved] : cases) {
    auto r = run(safeDialContext(base::Context::background(), host + ":" + port, agent::Timings{}.OriginDial));
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().text(), prefix + resolved) << host;
  }
  EXPECT_FALSE(accepted());
}

// A listener whose accept queue is full drops further handshakes, so a dial
// to it hangs until something ends it.
TEST_F(GuardedDial, AHangingAttemptEndsAtTheTimeOutOrWithTheContext) {
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  full.bind({make_address("127.0.0.1"), 0});
  full.listen(0);
  const auto target = full.local_endpoint();
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    // Raw non-blocking connects: Asio's own connect would wait for each.
    fillers.emplace_back(io, asio::ip::tcp::v4());
    fillers.back().native_non_blocking(true);
    (void)::connect(fillers.back().native_handle(), target.data(), static_cast<socklen_t>(target.size()));
  }
  const std::string addr = "127.0.0.1:" + std::to_string(target.port());

  DialOptions o;
  o.timeout = std::chrono::milliseconds(150);
  const auto start = std::chrono::steady_clock::now();
  auto r = run(guardedDialTCP(base::Context::background(), addr, o));
  if (r) GTEST_SKIP() << "this kernel completed a handshake past a full accept queue";
  EXPECT_TRUE(r.error().is(errIOTimeout)) << r.error().text();
  EXPECT_EQ(r.error().text(), "dial tcp " + addr + ": i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // The caller's context ends an attempt that still had time left.
  o.timeout = std::chrono::milliseconds(10'000);
  auto ctx = base::withTimeout(base::Context::background(), std::chrono::milliseconds(100));
  const auto start2 = std::chrono::steady_clock::now();
  auto c = run(guardedDialTCP(ctx.ctx, addr, o));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(base::errDeadlineExceeded)) << c.error().text();
  EXPECT_FALSE(c.error().is(errIOTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start2, std::chrono::seconds(3));
}

TEST_F(GuardedDial, ACancelledContextEndsTheLookup) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto r = run(systemResolver()(ctx, "localhost"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errCanceled));
}

TEST_F(GuardedDial, UDPGoesToTheCheckedAddress) {
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  const std::string udpPort = std::to_string(peer.local_endpoint().port());
  resolver.answer = {make_address("127.0.0.1")};
  DialOptions o;
  o.portCheck = false;
  o.resolve = resolver.fn();
  auto s = run(guardedDialUDP(base::Context::background(), "udp.test:" + udpPort, o));
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->send(asio::buffer("ping", 4)), 4u);
  char buf[8] = {};
  EXPECT_EQ(peer.receive(asio::buffer(buf)), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");

  resolver.answer = {make_address("fe80::1")};
  auto blocked = run(guardedDialUDP(base::Context::background(), "udp.test:" + udpPort, o));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("SSRF korumasi: ")) << blocked.error().text();
}

// ---- request rules ----

TEST(RequestRules, UnsafeFieldsAreRefused) {
  const Headers cases[] = {
      {{"X-A\r\nX-Injected", {"1"}}},
      {{"Bad Name", {"1"}}},
      {{"", {"1"}}},
      {{"X-Value", {"ok", "a\r\nX-Injected: 1"}}},
      {{"X-Value", {"a\nb"}}},
      {{"X-Value", {"a\rb"}}},
      {{"X-Value", {std::string("a\0b", 3)}}},
      // Even a field that would be dropped must not smuggle a line in.
      {{"Connection", {"close\r\nX-Injected: 1"}}},
  };
  for (const auto& h : cases) {
    auto r = forwardableRequestHeaders(h);
    ASSERT_FALSE(r) << h.begin()->first;
    EXPECT_TRUE(r.error().text().starts_with("gecersiz istek basligi: ")) << r.error().text();
    EXPECT_EQ(r.error().text().find_first_of("\r\n"), std::string::npos) << "the refusal quotes the name";
  }
}

TEST(RequestRules, HopByHopFieldsHostAndLengthAreDropped) {
  const Headers in = {
      {"connection", {"keep-alive, X-Secret", "X-Other"}},
      {"X-Secret", {"1"}},
      {"x-other", {"2"}},
      {"Keep-Alive", {"timeout=5"}},
      {"Proxy-Connection", {"keep-alive"}},
      {"Transfer-Encoding", {"chunked"}},
      {"Upgrade", {"h2c"}},
      {"Te", {"gzip"}},
      {"Host", {"evil.example"}},
      {"content-length", {"5"}},
      {"x-trace-id", {"a", "b"}},
      {"accept", {"*/*"}},
  };
  auto r = forwardableRequestHeaders(in);
  ASSERT_TRUE(r) << r.error().text();
  const HeaderList want = {{"Accept", "*/*"}, {"X-Trace-Id", "a"}, {"X-Trace-Id", "b"}};
  EXPECT_EQ(*r, want);
}

TEST(RequestRules, TETrailersIsKept) {
  const struct {
    Headers in;
    HeaderList want;
  } cases[] = {
      {{{"TE", {"Trailers"}}}, {{"Te", "trailers"}}},
      {{{"te", {" trailers "}}, {"Connection", {"TE"}}}, {{"Te", "trailers"}}},
      {{{"Te", {"gzip", "trailers"}}}, {{"Te", "trailers"}}},
      {{{"Te", {"trailers, deflate"}}}, {}},
      {{{"Te", {"gzip"}}}, {}},
  };
  for (const auto& c : cases) {
    auto r = forwardableRequestHeaders(c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.in.begin()->second.front();
  }
}

TEST(RequestRules, ResponseHopByHopFieldsAreStripped) {
  HeaderMap h = {
      {"Connection", {"X-Hop"}},    {"X-Hop", {"1"}},          {"Keep-Alive", {"timeout=5"}},
      {"Transfer-Encoding", {"chunked"}}, {"Upgrade", {"websocket"}}, {"Proxy-Connection", {"close"}},
      {"Te", {"trailers"}},          {"Content-Type", {"text/plain"}}, {"Grpc-Status", {"0"}},
  };
  stripResponseHopByHop(h);
  const HeaderMap want = {{"Content-Type", {"text/plain"}}, {"Grpc-Status", {"0"}}};
  EXPECT_EQ(h, want);
}

TEST(RequestRules, TokensAndKeys) {
  EXPECT_TRUE(isHTTPToken("GET"));
  EXPECT_TRUE(isHTTPToken("M-SEARCH"));
  EXPECT_TRUE(isHTTPToken("x!#$%&'*+.^_`|~9"));
  for (auto bad : {"", "GET ", "G\r\nET", "GE(T", "GÉT", "a:b", "a\"b"}) EXPECT_FALSE(isHTTPToken(bad)) << bad;

  const std::pair<std::string_view, std::string_view> keys[] = {
      {"content-type", "Content-Type"},
      {"X-FOO-bar", "X-Foo-Bar"},
      {"te", "Te"},
      {"www-authenticate", "Www-Authenticate"},
      {"bad key", "bad key"},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(canonicalHeaderKey(in), want);
}

}  // namespace
}  // namespace agent::origin
