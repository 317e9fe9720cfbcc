// STUN queries of the direct socket against a responder on 127.0.0.1 that
// answers with crafted datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/host_port.hpp"
#include "base/log.hpp"
#include "direct_conn.hpp"
#include "run_await.hpp"
#include "stun_responder.hpp"

namespace {

using namespace std::chrono_literals;
using wgnet::detail::directConn;
using wgnet::testing::bindingResponse;
using wgnet::testing::mappedValue;
using wgnet::testing::openStarted;
using wgnet::testing::runAwait;
using wgnet::testing::stunAttr;
using wgnet::testing::stunResponder;
using wgnet::testing::xorMappedAttr;
using wireguard::AddrPort;

constexpr std::uint16_t kMapped = 0x0001;

AddrPort ep(std::string_view text) { return *AddrPort::parse(text); }
std::string str(const AddrPort& a) { return base::joinHostPort(a.addr.toString(), std::to_string(a.port)); }

base::Result<AddrPort> query(const std::shared_ptr<directConn>& dc, const stunResponder& server,
                             base::Context ctx = base::Context()) {
  auto op = dc->stunQuery(ctx, server.addr());
  return runAwait(std::move(op));
}

struct answerCase {
  const char* name;
  stunResponder::Answer answer;
  const char* want;  // the mapped address, or the error text
  int requests;
};

TEST(DirectStun, AnswersAndRetries) {
  const auto a = ep("198.51.100.7:4000");
  const auto b = ep("203.0.113.9:5000");
  const answerCase cases[] = {
      {"xor-mapped wins though it comes second",
       [&](const stun::TxID& id, int) {
         return std::vector<base::Bytes>{
             bindingResponse(id, {stunAttr(kMapped, mappedValue(a)), xorMappedAttr(b, id)})};
       },
       "203.0.113.9:5000", 1},
      {"mapped alone",
       [&](const stun::TxID& id, int) {
         return std::vector<base::Bytes>{bindingResponse(id, {stunAttr(kMapped, mappedValue(a))})};
       },
       "198.51.100.7:4000", 1},
      {"an IPv4-mapped answer comes back as IPv4",
       [&](const stun::TxID& id, int) {
         return std::vector<base::Bytes>{bindingResponse(id, {xorMappedAttr(ep("[::ffff:198.51.100.7]:4000"), id)})};
       },
       "198.51.100.7:4000", 1},
      {"an IPv6 answer stays IPv6",
       [&](const stun::TxID& id, int) {
         return std::vector<base::Bytes>{bindingResponse(id, {xorMappedAttr(ep("[2001:db8::7]:4000"), id)})};
       },
       "[2001:db8::7]:4000", 1},
      {"a last attribute running past the end voids the answer",
       [&](const stun::TxID& id, int) {
         auto cut = xorMappedAttr(b, id);
         cut[3] = 12;  // says 12 value bytes, 8 follow
         return std::vector<base::Bytes>{bindingResponse(id, {stunAttr(kMapped, mappedValue(a)), cut})};
       },
       "stun yaniti yok", 3},
      {"20 bytes with a length field of 4 is not STUN",
       [&](const stun::TxID& id, int) { return std::vector<base::Bytes>{bindingResponse(id, {}, 4)}; },
       "stun yaniti yok", 3},
      {"an answer to the third try",
       [&](const stun::TxID& id, int n) {
         return n < 3 ? std::vector<base::Bytes>{}
                      : std::vector<base::Bytes>{bindingResponse(id, {stunAttr(kMapped, mappedValue(a))})};
       },
       "198.51.100.7:4000", 3},
      {"the first of two answers stands",
       [&](const stun::TxID& id, int) {
         return std::vector<base::Bytes>{bindingResponse(id, {stunAttr(kMapped, mappedValue(a))}),
                                         bindingResponse(id, {stunAttr(kMapped, mappedValue(b))})};
       },
       "198.51.100.7:4000", 1},
      {"an answer for another transaction is dropped",
       [&](const stun::TxID& id, int) {
         auto other = id;
         other[0] ^= 1;
         return std::vector<base::Bytes>{bindingResponse(other, {stunAttr(kMapped, mappedValue(a))})};
       },
       "stun yaniti yok", 3},
  };
  auto dc = openStarted();
  ASSERT_TRUE(dc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stunResponder server(c.answer);
    const auto got = query(dc, server);
    EXPECT_EQ(got ? str(*got) : got.error().text(), c.want);
    EXPECT_EQ(server.requests(), c.requests);
  }
}

TEST(DirectStun, AnswerAfterTheQueryEndedFindsNoWaiter) {
  // The second query is answered only with the first query's answer, which
  // must not count for it.
  std::mutex mu;
  std::optional<base::Bytes> first;
  stunResponder server([&](const stun::TxID& id, int) {
    std::lock_guard lock(mu);
    if (!first) {
      first = bindingResponse(id, {stunAttr(kMapped, mappedValue(ep("198.51.100.7:4000")))});
    }
    return std::vector<base::Bytes>{*first};
  });
  auto dc = openStarted();
  ASSERT_TRUE(dc);
  const auto one = query(dc, server);
  ASSERT_TRUE(one) << one.error().text();
  const auto two = query(dc, server);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "stun yaniti yok");
}

TEST(DirectStun, ContextEndingFirstGivesItsError) {
  stunResponder silent([](const stun::TxID&, int) { return std::vector<base::Bytes>{}; });
  auto dc = openStarted();
  ASSERT_TRUE(dc);
  auto [ctx, cancel] = base::withTimeout(base::Context(), 100ms);
  const auto started = std::chrono::steady_clock::now();
  const auto got = query(dc, silent, ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), ctx.err()->text());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);
  EXPECT_EQ(silent.requests(), 1);
}

TEST(DirectStun, CloseEndsAWaitingQuery) {
  stunResponder silent([](const stun::TxID&, int) { return std::vector<base::Bytes>{}; });
  auto dc = openStarted();
  ASSERT_TRUE(dc);
  std::thread closer([&] {
    while (silent.requests() == 0) std::this_thread::sleep_for(5ms);
    dc->Close();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto got = query(dc, silent);
  closer.join();
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);
  // Closed for good: a later query fails at once, and Close again is harmless.
  EXPECT_FALSE(query(dc, silent));
  dc->Close();
}

}  // namespace
