// The network page's view from a network record and from failures to reach
// the service.
#include "installed/tun_view.hpp"

#include <gmock/gmock.h>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "localctl/errors.hpp"
#include "scratch_dir.hpp"
#include "support/ctl_sync.hpp"

namespace desktop {
namespace {

TEST(TunErrView, EachFailureHasItsView) {
  i18n::Set("en");
  testing::ScratchDir dir;
  // A real call to a socket that is not there, as the page's second request meets it.
  const base::Error missing = *callAgent({dir / "gone.sock", true}, "net_up", {}).err;
  struct Case {
    const char* name;
    base::Error err;
    bool serviceFound, needService, needElevation;
    std::string error, hint;
  };
  const Case cases[] = {
      {"missing socket", missing, false, true, false, tm("net.noService"), tm("net.hintInstallNix")},
      {"refused by the socket's mode", base::errorf("dial unix x: %w", localctl::ErrDenied), true, false, true,
       tm("net.noAccess"), tm("net.hintElevNix")},
      {"refused in a foreign wording", base::Error("ACCESS IS DENIED."), true, false, true, tm("net.noAccess"),
       tm("net.hintElevNix")},
      {"refused by the service", base::Error("yetkisiz istek"), true, false, true, tm("net.noAccess"),
       tm("net.hintElevNix")},
      {"anything else", base::Error("read unix x: i/o timeout"), false, true, false,
       tm("net.unreachable", std::string("read unix x: i/o timeout")), tm("net.hintInstallNix")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NetTunView v = tunErrView(c.err);
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.ServiceFound, c.serviceFound);
    EXPECT_EQ(v.NeedService, c.needService);
    EXPECT_EQ(v.NeedElevation, c.needElevation);
    EXPECT_EQ(v.Error, c.error);
    EXPECT_EQ(v.Hint, c.hint);
    EXPECT_NE(base::json::encode(v)->find(R"("peers":[])"), std::string::npos);
  }
}

TEST(FillTunView, CopiesWhatThePageShowsAndNothingElse) {
  NetTunView v;
  fillTunView(v, std::nullopt);
  EXPECT_EQ(*base::json::encode(v), *base::json::encode(NetTunView{}));

  localctl::TunInfo tun;
  tun.Active = true;
  tun.Interface = "qn0";
  tun.MTU = 1280;
  tun.Platform = "linux";
  tun.Wanted = true;
  tun.DNSServed = 9;
  tun.DroppedOut = 4;
  tun.Reason = "r";
  tun.Peers = {{.Name = "nas",
                .IP = "100.64.0.2",
                .Online = true,
                .Path = "relay",
                .Addr = "1.2.3.4:5",
                .RttMs = 0,
                .DirectCapable = true}};
  fillTunView(v, tun);
  EXPECT_EQ(*base::json::encode(v),
            R"({"ok":false,"service_found":false,"need_service":false,"need_elevation":false,"can_install":false,)"
            R"("can_elevate":false,"active":true,"interface":"qn0","mtu":1280,"dns_ok":false,"dropped_in":0,)"
            R"("dropped_out":4,"server_tun":false,"connected":false,"embedded":false,"reason":"r",)"
            R"("peers":[{"name":"nas","ip":"100.64.0.2","online":true,"path":"relay"}]})");
}

}  // namespace
}  // namespace desktop
