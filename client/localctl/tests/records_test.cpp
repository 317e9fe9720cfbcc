// The records of the local control exchange: their keys, what each leaves
// out when empty, and how a reply from another version reads.
#include <gtest/gtest.h>

#include "localctl/messages.hpp"

namespace localctl {
namespace {

TEST(TunnelInfo, EveryKeyIsWrittenAlsoWhenZero) {
  const struct {
    TunnelInfo info;
    std::string_view json;
  } cases[] = {
      {TunnelInfo{"t2", "", "", "qapp://shop/web", "qapp", 0, 0, 0, 0, 0, 0},
       R"({"id":"t2","name":"","url":"","target":"qapp://shop/web","protocol":"qapp","requests":0,"bytes_in":0,)"
       R"("bytes_out":0,"errors":0,"p50_ms":0,"p95_ms":0})"},
      {TunnelInfo{"t1", "a.example", "https://a.example", "http://127.0.0.1:3000", "http", 3, 1024, 9007199254740993, 1,
                  12.5, 250.75},
       R"({"id":"t1","name":"a.example","url":"https://a.example","target":"http://127.0.0.1:3000","protocol":"http",)"
       R"("requests":3,"bytes_in":1024,"bytes_out":9007199254740993,"errors":1,"p50_ms":12.5,"p95_ms":250.75})"},
  };
  for (const auto& c : cases) {
    auto encoded = base::json::encode(c.info);
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(*encoded, c.json);
    TunnelInfo back;
    ASSERT_TRUE(base::json::decode(c.json, back));
    EXPECT_EQ(back, c.info);
  }
}

template <class T>
std::string encoded(const T& v) {
  auto text = base::json::encode(v);
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : "";
}

TEST(CtlRequest, WritesOnlyWhatTheOperationSets) {
  ShareSpec bare{.Port = 8080, .To = {{"user", "u1"}}};
  ShareSpec full{.Name = "web",
                 .Port = 5173,
                 .Proto = "udp",
                 .To = {{"group", "g1"}, {"device", "d1"}},
                 .ExpiresSec = 3600,
                 .Persist = true};
  const struct {
    Request request;
    std::string_view json;
  } cases[] = {
      {{.Op = "status"}, R"({"op":"status"})"},
      {{.Op = "share_create", .Share = bare},
       R"({"op":"share_create","share":{"port":8080,"to":[{"type":"user","id":"u1"}]}})"},
      {{.Op = "share_create", .Share = full},
       R"({"op":"share_create","share":{"name":"web","port":5173,"proto":"udp","to":[{"type":"group","id":"g1"},)"
       R"({"type":"device","id":"d1"}],"expires_sec":3600,"persist":true}})"},
      {{.Op = "share_create", .Share = ShareSpec{}}, R"({"op":"share_create","share":{"port":0,"to":[]}})"},
      {{.Op = "share_delete", .ShareID = "web"}, R"({"op":"share_delete","share_id":"web"})"},
      {{.Op = "access_open", .Target = "nas:445", .Local = "127.0.0.1:0"},
       R"({"op":"access_open","target":"nas:445","local":"127.0.0.1:0"})"},
      // A switch set to false is still sent: only an absent one is left out.
      {{.Op = "x", .Terminal = false, .Screen = true}, R"({"op":"x","terminal":false,"screen":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.request), c.json);
}

TEST(CtlResponse, AnEmptyReplyKeepsTheKeysThatAreAlwaysPresent) {
  EXPECT_EQ(encoded(Response{}),
            R"({"ok":false,"caps":{"terminal_cap":false,"screen_cap":false,"terminal_eff":false,"screen_eff":false},)"
            R"("connected":false,"state":"","last_error":"","server":"","started_at":"","reconnects":0,)"
            R"("disconnects":[],"tunnels":[]})");
  Response withEmptyParts;
  withEmptyParts.Tun = TunInfo{};
  withEmptyParts.Reload = ReloadInfo{};
  withEmptyParts.Shares = {ShareInfo{}};
  withEmptyParts.Paths = {PathInfo{}};
  withEmptyParts.Nodes = {NodeInfo{}};
  const std::string json = encoded(withEmptyParts);
  for (std::string_view part : {
           R"("shares":[{"id":"","name":"","port":0,"proto":""}])",
           R"("paths":[{"name":"","ip":"","online":false,"path":""}])",
           R"("tun":{"active":false,"server_tun":false,"connected":false,"wanted":false,"dns_ok":false,)"
           R"("dropped_in":0,"dropped_out":0,"dns_served":0})",
           R"("nodes":[{"id":"","address":"","priority":0,"healthy":false,"current":false}])",
           R"("reload":{"changed":[],"reconnecting":false}})",
       }) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\nin " << json;
  }
}

TEST(CtlResponse, AFullReplyRoundTripsKeyForKey) {
  // Every key of every record once, in the record's order.
  const std::string json =
      R"({"ok":true,"error":"e","caps":{"terminal_cap":true,"screen_cap":true,"terminal_eff":false,"screen_eff":true},)"
      R"("service":true,"pid":4242,"version":"1.2.3",)"
      R"("shares":[{"id":"s1","name":"web","port":8080,"proto":"tcp","to":[{"type":"user","id":"u1"}],)"
      R"("allow":["d1","d2"],"expires_unix":1700000000,"persistent":true,"path":"mixed"}],)"
      R"("local":"127.0.0.1:4000",)"
      R"("paths":[{"name":"nas","ip":"100.64.0.2","online":true,"path":"direct","addr":"192.0.2.1:41641",)"
      R"("rtt_ms":12,"direct_capable":true}],)"
      R"("tun":{"active":true,"interface":"qn0","name":"laptop","ip":"100.64.0.1","pool":"100.64.0.0/10",)"
      R"("resolver":"100.100.100.100","mtu":1280,"platform":"linux","server_tun":true,"connected":true,)"
      R"("reason":"r","wanted":true,"dns_ok":true,"dns_method":"resolvectl","dns_note":"n","dropped_in":1,)"
      R"("dropped_out":2,"dns_served":9007199254740993,"peers":[{"name":"p","ip":"100.64.0.3","online":false,)"
      R"("path":"relay"}],"service":true},)"
      R"("file":"f","connected":true,"state":"connected","last_error":"x","server":"tunnel.example:443",)"
      R"("started_at":"2024-01-02T03:04:05Z","reconnects":3,"disconnects":[{"at":"t","reason":"r"}],)"
      R"("tunnels":[{"id":"t1","name":"n","url":"u","target":"g","protocol":"http","requests":1,"bytes_in":2,)"
      R"("bytes_out":3,"errors":4,"p50_ms":1.5,"p95_ms":2.5}],"node_pinned":true,)"
      R"("nodes":[{"id":"n1","address":"a:443","region":"eu","priority":2,"healthy":true,"current":true,"rtt_ms":3.25}],)"
      R"("deploy":true,"code":"denied","reload":{"changed":["server_addr"],"reconnecting":true}})";
  Response r;
  ASSERT_TRUE(base::json::decode(json, r));
  EXPECT_EQ(encoded(r), json);
  EXPECT_EQ(r.Tun->DNSServed, 9007199254740993);
  EXPECT_EQ(r.Nodes.at(0).RttMs, 3.25);
}

TEST(CtlResponse, ReadsRepliesOfOtherVersions) {
  Response r;
  ASSERT_TRUE(base::json::decode(
      R"({"OK":true,"Shares":[{"ID":"s1","extra":{"deep":[1,2]}}],"new_key":"ignored","tun":null,"code":null})", r));
  EXPECT_TRUE(r.Ok);
  ASSERT_EQ(r.Shares.size(), 1u);
  EXPECT_EQ(r.Shares[0].ID, "s1");
  EXPECT_FALSE(r.Tun);
  EXPECT_EQ(r.Code, "");
}

}  // namespace
}  // namespace localctl
