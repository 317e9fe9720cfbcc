#include "netstack_support.hpp"

#include <cstring>

#include "netstack/os_net.hpp"

namespace netstack::testing {

namespace asio = boost::asio;

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::byte>(x);
  }
  return out;
}

std::span<const std::byte> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string textOf(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

asio::awaitable<base::Result<std::vector<std::byte>>> readExactly(Conn& c, std::size_t n) {
  std::vector<std::byte> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await c.Read(std::span(out).subspan(got));
    if (!r) co_return base::fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

asio::awaitable<base::Result<std::vector<std::byte>>> readAll(Conn& c) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) co_return base::fail(r.error());
    if (*r == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

namespace {

// Accepts one connection while dialing it.
template <class ListenerPtr, class Dial>
ConnPair pairUp(Executor& ex, ListenerPtr listener, Dial dial) {
  auto accepted = ex.spawn(listener->Accept());
  auto client = ex.run(dial());
  EXPECT_TRUE(client) << client.error().text();
  auto server = accepted.get();
  EXPECT_TRUE(server) << server.error().text();
  (void)ex.run(listener->Close());
  return {*client, *server};
}

class OsNet final : public TestNet {
 public:
  ConnPair connect(Executor& ex) override {
    auto listener = ex.run(osListen("tcp", "127.0.0.1:0"));
    EXPECT_TRUE(listener);
    const auto to = (*listener)->Addr().text();
    return pairUp(ex, *listener, [to] { return osDial(base::Context(), "tcp", to); });
  }
};

class StackNet final : public TestNet {
 public:
  explicit StackNet(Options options) : h_(options) {}
  ConnPair connect(Executor& ex) override {
    auto listener = ex.run(h_.stack->ListenTCP(0));
    EXPECT_TRUE(listener) << listener.error().text();
    const auto to = (*listener)->Addr().text();
    return pairUp(ex, *listener, [this, to] { return h_.stack->DialContext(base::Context(), "tcp", to); });
  }

 private:
  Hairpin h_;
};

}  // namespace

Hairpin::Hairpin(Options options, const char* addr) : address(addr) {
  auto created = Create(asio::ip::make_address_v4(addr), 1380, options);
  if (!created) {
    ADD_FAILURE() << created.error().text();
    std::abort();
  }
  device = std::move(created->device);
  stack = std::move(created->stack);
  pump = std::make_unique<fixture::PacketPump>(*device, *device);
}

Hairpin::~Hairpin() {
  pump->stop();
  stack->Close();
}

std::unique_ptr<TestNet> osNet() { return std::make_unique<OsNet>(); }
std::unique_ptr<TestNet> hairpinStackNet(Options options) { return std::make_unique<StackNet>(options); }

}  // namespace netstack::testing
