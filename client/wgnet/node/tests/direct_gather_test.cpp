// Gathering endpoints: server texts to addresses, and what two STUN servers
// on 127.0.0.1 saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/host_port.hpp"
#include "direct_conn.hpp"
#include "run_await.hpp"
#include "stun_responder.hpp"

namespace {

using wgnet::testing::openStarted;
using wgnet::testing::runAwait;
using wgnet::testing::stunResponder;
using wireguard::AddrPort;

std::string str(const AddrPort& a) { return base::joinHostPort(a.addr.toString(), std::to_string(a.port)); }

stunResponder::Answer answering(const std::string& seen) {
  return [seen](const stun::TxID& id, int) {
    const auto at = *AddrPort::parse(seen);
    return std::vector<base::Bytes>{wgnet::testing::bindingResponse(id, {wgnet::testing::xorMappedAttr(at, id)})};
  };
}

stunResponder::Answer silent() {
  return [](const stun::TxID&, int) { return std::vector<base::Bytes>{}; };
}

TEST(DirectGather, ResolveSkipsWhatDoesNotParse) {
  auto dc = openStarted();
  ASSERT_TRUE(dc);
  std::vector<std::string> servers = {
      "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:65535", "stun.example",        "127.0.0.1:",    "127.0.0.1:34a",
      "::1:3478",    "[::1]:3478",      "localhost:3479",  "[::ffff:10.1.2.3]:7", "127.0.0.1:+34", "127.0.0.1:0003478",
  };
  auto op = dc->resolveSTUN(base::Context(), servers);
  const auto got = runAwait(std::move(op));
  std::vector<std::string> texts;
  for (const auto& ap : got) texts.push_back(str(ap));
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1:65535", "[::1]:3478", "127.0.0.1:3479", "10.1.2.3:7"}));
}

struct gatherCase {
  const char* name;
  stunResponder::Answer first;
  stunResponder::Answer second;
  std::vector<std::string> mapped;  // texts the endpoints must hold
  bool symmetric;
  int firstRequests;
};

TEST(DirectGather, SymmetricNeedsTwoDifferentAnswers) {
  const gatherCase cases[] = {
      {"two ports for one address",
       answering("198.51.100.7:4000"),
       answering("198.51.100.7:4001"),
       {"198.51.100.7:4000", "198.51.100.7:4001"},
       true,
       1},
      {"two addresses",
       answering("198.51.100.7:4000"),
       answering("[2001:db8::7]:4000"),
       {"198.51.100.7:4000", "[2001:db8::7]:4000"},
       true,
       1},
      {"the same answer twice",
       answering("198.51.100.7:4000"),
       answering("198.51.100.7:4000"),
       {"198.51.100.7:4000"},
       false,
       1},
      {"one server silent", silent(), answering("198.51.100.7:4000"), {"198.51.100.7:4000"}, false, 3},
  };
  auto dc = openStarted();
  ASSERT_TRUE(dc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stunResponder one(c.first);
    stunResponder two(c.second);
    std::vector<std::string> servers = {one.hostPort(), "127.0.0.1:0", two.hostPort()};
    auto op = dc->gather(base::Context(), servers);
    const auto got = runAwait(std::move(op));
    EXPECT_EQ(got.symmetric, c.symmetric);
    EXPECT_TRUE(std::is_sorted(got.endpoints.begin(), got.endpoints.end()));
    EXPECT_EQ(std::adjacent_find(got.endpoints.begin(), got.endpoints.end()), got.endpoints.end());
    for (const auto& m : c.mapped) {
      EXPECT_EQ(std::count(got.endpoints.begin(), got.endpoints.end(), m), 1) << m;
    }
    EXPECT_EQ(one.requests(), c.firstRequests);
    EXPECT_EQ(two.requests(), 1);
  }
}

}  // namespace
