// The detected state's JSON form, which the interface reads and which decides
// whether a tick sends an event.
#include <gtest/gtest.h>

#include "desktop/app.hpp"
#include "installed/service_detect.hpp"

namespace desktop {
namespace {

TEST(ServiceStateJSON, KeysInOrderWithOnlyTheOptionalOnesLeftOut) {
  EXPECT_EQ(*base::json::encode(ServiceState{}),
            R"({"found":false,"service":false,"connected":false,"tun_active":false,"takeover":false,)"
            R"("terminal_cap":false,"screen_cap":false,"deploy_on":false})");

  localctl::Response r;
  r.PID = 7;
  r.Version = "1.2";
  r.State = "connected";
  r.Connected = true;
  r.StartedAt = "2026-01-02T03:04:05Z";
  r.Reconnects = 2;
  r.Disconnects = {{"t", "kopma"}};
  localctl::TunnelInfo web;
  web.ID = "a";
  web.Name = "web";
  web.Requests = 3;
  web.P50Ms = 1.5;
  r.Tunnels = {web};
  r.Caps.ScreenCap = true;
  r.Deploy = true;
  ServiceState s = stateFromReply(r, true);
  s.Err = "e";
  s.Denied = true;
  EXPECT_EQ(*base::json::encode(s),
            R"({"found":true,"service":true,"pid":7,"version":"1.2","connected":true,"state":"connected",)"
            R"("started_at":"2026-01-02T03:04:05Z","reconnects":2,"disconnects":[{"at":"t","reason":"kopma"}],)"
            R"("tunnels":[{"id":"a","name":"web","url":"","target":"","protocol":"","requests":3,"bytes_in":0,)"
            R"("bytes_out":0,"errors":0,"p50_ms":1.5,"p95_ms":0}],"tun_active":false,"takeover":false,"err":"e",)"
            R"("denied":true,"terminal_cap":false,"screen_cap":true,"deploy_on":true})");

  ServiceState other = s;
  EXPECT_TRUE(svcEqual(s, other));
  other.Tunnels[0].P95Ms = 0.25;
  EXPECT_FALSE(svcEqual(s, other));
}

}  // namespace
}  // namespace desktop
