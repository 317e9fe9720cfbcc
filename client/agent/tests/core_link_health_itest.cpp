// Keeping the link honest: the keepalive that drops a link whose service no
// longer answers, and the network watch that renews the link when the
// computer's addresses change.
#include <gmock/gmock.h>

#include "core_itest_util.hpp"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service stops answering (a stopped process looks the same from here):
// the keepalive gives up after one ping's wait, says why, and the next status
// and the attempt's end carry that reason.
TEST(AgentLinkHealth, AnUnansweredKeepaliveEndsTheLinkWithItsReason) {
  auto o = pinnedOptions();
  o.timings.KeepaliveEvery = 100ms;
  o.timings.KeepaliveWait = 500ms;
  auto l = connectAgent(std::move(o));
  ASSERT_TRUE(l.conn);
  // Answered pings keep the link up.
  EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 600ms));

  ASSERT_TRUE(l.conn->freeze());
  auto st = l.agent->awaitState(StateReconnecting, 5s);
  ASSERT_TRUE(st);
  EXPECT_THAT(st->Message, StartsWith("bağlantı koptu (sunucu keepalive'a yanıt vermedi), "));
  const auto warned = l.agent->logLinesWith("keepalive yanitsiz, baglanti kapatiliyor");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("ping: context deadline exceeded"));
  ASSERT_TRUE(l.agent->awaitLog("baglanti koptu, yeniden denenecek"));
  const auto ended = l.agent->logLinesWith("baglanti koptu, yeniden denenecek");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0], HasSubstr("keepalive yanitsiz: ping: context deadline exceeded"));
  // The service's next link is a fresh one, and answered.
  EXPECT_TRUE(l.agent->awaitState(StateConnected, 5s));
}

}  // namespace
}  // namespace agent::testing
