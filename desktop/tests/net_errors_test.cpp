// How the network pages' failures read: an action's error text, and the
// view's reason when the share list fails.
#include "net/net_errors.hpp"

#include <gtest/gtest.h>

#include "base/sprintf.hpp"
#include "i18n/i18n.hpp"
#include "localctl/errors.hpp"

namespace desktop {
namespace {

TEST(NetErrors, ActionErrorTexts) {
  i18n::Set("en");
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Error("bilinmeyen islem: share_create"),
       "The running client does not support this operation (old version); update it with 'quarno update' and "
       "restart it."},
      {base::Error("quarno net hazir degil: bu istemcide Quarno Net etkin degil"),
       "Quarno Net is not enabled in this session (the server or your plan may not offer it)."},
      {base::Error("yetkisiz kullanici"),
       "The running client did not grant local access to this user (yetkisiz kullanici); try as the same user as "
       "the client or as administrator."},
      {base::Error("paylasim bulunamadi: db"), "paylasim bulunamadi: db"},
  };
  for (const auto& c : cases) EXPECT_EQ(netErrText(c.err), c.want) << c.err.text();
}

TEST(NetErrors, ReasonOfAFailedList) {
  const base::Time now = base::Time::fromUnix(1'800'000'000);
  const auto window = std::chrono::seconds(25);
  const base::Error unavailable("bu istemcide Quarno Net etkin degil");
  const base::Error denied = base::errorf("%w: %s", localctl::ErrDenied, "uid 1000");
  struct Case {
    base::Error err;
    bool embedded;
    base::Time connAt;
    std::string reason, detail;
  } cases[] = {
      {base::Error("bilinmeyen islem"), true, now, "old", ""},
      {denied, false, now, "denied", denied.text()},
      {base::Error("dial unix: Permission denied"), false, now, "denied", "dial unix: Permission denied"},
      {base::Error("soket kapandi"), true, now, "error", "soket kapandi"},
      {unavailable, true, now.add(-std::chrono::seconds(24)), "preparing", ""},
      {unavailable, true, base::Time(), "preparing", ""},  // not yet connected
      {unavailable, true, now.add(-std::chrono::seconds(25)), "nonet", ""},
      {unavailable, false, now, "nonet", ""},  // an installed agent is never preparing
  };
  for (const auto& c : cases) {
    auto [reason, detail] = netReasonOf(c.err, c.embedded, c.connAt, now, window);
    EXPECT_EQ(reason, c.reason) << c.err.text();
    EXPECT_EQ(detail, c.detail) << c.err.text();
  }
  EXPECT_FALSE(isPermissionErr(std::nullopt));
}

}  // namespace
}  // namespace desktop
