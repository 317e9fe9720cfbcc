// Which client carries a request: by origin protocol, scheme, gRPC and
// whether trailers were negotiated.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "origin/origin_clients.hpp"

namespace {

using agent::origin::Client;

class NamedClient final : public Client {
 public:
  boost::asio::awaitable<base::Result<agent::origin::Response>> send(base::Context, agent::origin::Request) override {
    co_return base::fail("not used");
  }
  bool http2() const noexcept override { return false; }
};

struct Case {
  const char* proto;
  const char* scheme;
  bool grpc;
  bool trailers;
  const char* want;  // "http1", "h2c" or "h2tls"
};

TEST(OriginClient, ChoosesByProtocolSchemeAndGRPC) {
  boost::asio::io_context io;
  NamedClient http1;
  agent::origin::originClients clients({.ex = io.get_executor()});
  const Case cases[] = {
      {"http1", "http", true, true, "http1"},     {"http1", "https", true, true, "http1"},
      {"auto", "http", false, true, "http1"},     {"auto", "http", true, false, "http1"},
      {"auto", "https", true, false, "http1"},    {"auto", "http", true, true, "h2c"},
      {"auto", "https", true, true, "h2tls"},     {"auto", "HTTPS", true, true, "h2tls"},
      {"h2", "http", false, false, "h2c"},        {"h2", "https", false, false, "h2tls"},
      {"h2c", "https", false, false, "h2tls"},    {"h2c", "http", false, true, "h2c"},
      {"h2", "HttpS", true, false, "h2tls"},
  };
  for (const Case& c : cases) {
    auto chosen = agent::origin::originClient(c.proto, c.scheme, c.grpc, c.trailers, http1, clients);
    std::string got = &chosen.client == &http1          ? "http1"
                      : &chosen.client == &clients.h2c() ? "h2c"
                      : &chosen.client == &clients.h2tls() ? "h2tls"
                                                           : "other";
    EXPECT_EQ(got, c.want) << c.proto << " " << c.scheme << " grpc=" << c.grpc << " trailers=" << c.trailers;
    EXPECT_EQ(chosen.isH2, got != "http1") << c.proto << " " << c.scheme;
  }
  EXPECT_TRUE(clients.h2c().http2());
  EXPECT_TRUE(clients.h2tls().http2());
  EXPECT_NE(&clients.h2c(), &clients.h2tls());
}

}  // namespace
