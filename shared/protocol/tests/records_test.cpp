// Wire shape of the message records: raw bytes against field order and
// omitempty, decoding of what the service sends, and the type check of Marshal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "protocol/deploy.hpp"
#include "protocol/envelope.hpp"
#include "protocol/files.hpp"
#include "protocol/http.hpp"
#include "protocol/link.hpp"
#include "protocol/net_map.hpp"
#include "protocol/screen.hpp"
#include "protocol/terminal.hpp"
#include "protocol/tunnels.hpp"
#include "protocol/window_update.hpp"
#include "record_json_util.hpp"

namespace {

using recordtest::decoded;
using recordtest::encoded;

}  // namespace

TEST(Records, HelloWithoutOptionalFields) {
  protocol::Hello hello;
  hello.Type = protocol::TypeHello;
  hello.ClientVersion = "dev";
  hello.Platform = "linux/amd64";
  EXPECT_EQ(encoded(hello), R"({"type":"hello","client_version":"dev","platform":"linux/amd64"})");
}

TEST(Records, HelloWithEveryField) {
  protocol::Hello hello;
  hello.Type = protocol::TypeHello;
  hello.ClientVersion = "1.2.3";
  hello.Platform = "linux/amd64";
  hello.ProtocolVersion = "0.1.0";
  hello.AppKind = "desktop";
  hello.Features = {"flow_control", "device_update"};
  hello.RequestedTarget = "http://localhost:3000";
  hello.RequestedTTLSec = 3600;
  hello.IsService = true;
  hello.Hostname = "box";
  hello.IPs = {"10.0.0.2", "fd00::2"};
  hello.Metrics = protocol::Metrics{.CPUPercent = 12.5, .MemoryPercent = 40, .MemoryUsedMB = 512,
                                    .MemoryTotalMB = 2048, .DiskPercent = 0};
  hello.PrevNode = "n-2";
  hello.Shells = {{.ID = "zsh", .Name = "Zsh", .Path = "/bin/zsh"}};
  hello.DefaultShell = "zsh";
  hello.DeployNode = protocol::DeployNodeInfo{.MemoryMB = 7900, .CPUs = 8, .DiskTotalBytes = 0, .DiskFreeBytes = 0,
                                              .Runtime = "", .DiskQuota = false, .RequireRuntime = false,
                                              .HostedProfile = true};
  EXPECT_EQ(encoded(hello),
            R"({"type":"hello","client_version":"1.2.3","platform":"linux/amd64","protocol_version":"0.1.0",)"
            R"("app_kind":"desktop","features":["flow_control","device_update"],)"
            R"("requested_target":"http://localhost:3000","requested_ttl_sec":3600,"is_service":true,)"
            R"("hostname":"box","ips":["10.0.0.2","fd00::2"],)"
            R"("metrics":{"cpu_percent":12.5,"memory_percent":40,"memory_used_mb":512,"memory_total_mb":2048},)"
            R"("prev_node":"n-2","shells":[{"id":"zsh","name":"Zsh","path":"/bin/zsh"}],"default_shell":"zsh",)"
            R"("deploy_node":{"memory_mb":7900,"cpus":8,"hosted_profile":true}})");
}

TEST(Records, HelloAckDecodesCaseVariantsAndSkipsUnknownKeys) {
  auto ack = decoded<protocol::HelloAck>(
      R"({"TYPE":"hello_ack","Client_ID":"c-1","session_id":"s-1","unknown":{"deep":[1,{"x":null}]},)"
      R"("HeartBeat_Interval_S":20,"tunnels":[{"ID":"t1","hostnames":["a.example","b.example"],"target":"http://127.0.0.1:8080"}],)"
      R"("features":["flow_control","wg_net"],"device_challenge":"ch","settings":{"allow_terminal":false,"LOG_LEVEL":"debug"},)"
      R"("node_id":"n-1","assigned_node":"n-1","nodes":[{"node_id":"n-2","address":"b:443","region":"eu","priority":2,"healthy":true}]})");
  EXPECT_EQ(ack.Type, "hello_ack");
  EXPECT_EQ(ack.ClientID, "c-1");
  EXPECT_EQ(ack.SessionID, "s-1");
  EXPECT_EQ(ack.HeartbeatIntervalS, 20);
  ASSERT_EQ(ack.Tunnels.size(), 1u);
  EXPECT_EQ(ack.Tunnels[0].ID, "t1");
  EXPECT_EQ(ack.Tunnels[0].Hostnames, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(ack.Tunnels[0].Target, "http://127.0.0.1:8080");
  EXPECT_EQ(ack.Features, (std::vector<std::string>{"flow_control", "wg_net"}));
  EXPECT_EQ(ack.DeviceChallenge, "ch");
  ASSERT_TRUE(ack.Settings.has_value());
  // A flag that is present counts with its value, false included.
  EXPECT_EQ(ack.Settings->AllowTerminal, std::optional<bool>(false));
  EXPECT_FALSE(ack.Settings->AllowScreen.has_value());
  EXPECT_EQ(ack.Settings->LogLevel, "debug");
  EXPECT_EQ(ack.NodeID, "n-1");
  EXPECT_EQ(ack.AssignedNode, "n-1");
  ASSERT_EQ(ack.Nodes.size(), 1u);
  EXPECT_EQ(ack.Nodes[0].Region, "eu");
  EXPECT_EQ(ack.Nodes[0].Priority, 2);
  EXPECT_TRUE(ack.Nodes[0].Healthy);
}

TEST(Records, HelloAckWithoutSettingsOrFeaturesLeavesThemEmpty) {
  auto ack = decoded<protocol::HelloAck>(R"({"type":"hello_ack","client_id":"c","tunnels":null,"settings":null})");
  EXPECT_FALSE(ack.Settings.has_value());
  EXPECT_TRUE(ack.Features.empty());
  EXPECT_TRUE(ack.Tunnels.empty());
}

TEST(Records, HelloAckWithAWrongFieldTypeFailsButFillsTheRest) {
  protocol::HelloAck ack;
  auto r = base::json::decode(R"({"type":"hello_ack","heartbeat_interval_s":"20","client_id":"c-9"})", ack);
  EXPECT_FALSE(r);
  EXPECT_EQ(ack.Type, "hello_ack");
  EXPECT_EQ(ack.ClientID, "c-9");
  EXPECT_EQ(ack.HeartbeatIntervalS, 0);
}

TEST(Records, PongCarriesTimeAndMetrics) {
  protocol::Pong pong;
  pong.Type = protocol::TypePong;
  pong.TS = base::Time::fromUnix(1704164645, 123456789);
  pong.Metrics = protocol::Metrics{.CPUPercent = 0.5, .MemoryPercent = 0, .MemoryUsedMB = 0, .MemoryTotalMB = 0,
                                   .DiskPercent = 0};
  EXPECT_EQ(encoded(pong),
            R"({"type":"pong","ts":"2024-01-02T03:04:05.123456789Z","metrics":{"cpu_percent":0.5,"memory_percent":0}})");
  pong.Metrics.reset();
  EXPECT_EQ(encoded(pong), R"({"type":"pong","ts":"2024-01-02T03:04:05.123456789Z"})");
}

TEST(Records, ByeAndConfigUpdateDecode) {
  auto bye = decoded<protocol::Bye>(R"({"type":"bye","reason":"Token revoked","code":"auth_revoked"})");
  EXPECT_EQ(bye.Reason, "Token revoked");
  EXPECT_EQ(bye.Code, "auth_revoked");

  auto update = decoded<protocol::ConfigUpdate>(
      R"({"type":"config_update","tunnels":[{"id":"t2","hostnames":[],"target":""}],"settings":{"reconnect_max_backoff_sec":5}})");
  ASSERT_EQ(update.Tunnels.size(), 1u);
  EXPECT_EQ(update.Tunnels[0].ID, "t2");
  ASSERT_TRUE(update.Settings.has_value());
  EXPECT_EQ(update.Settings->ReconnectMaxBackoffSec, 5);
}

TEST(Records, WSAcceptWritesNullHeadersWhenTheTargetGaveNoAnswer) {
  protocol::WSAccept refused;
  refused.Type = protocol::TypeWSAccept;
  refused.ReqID = 7;
  refused.Code = "local_unreachable";
  refused.Message = "a<b & c>d";
  EXPECT_EQ(encoded(refused),
            R"({"type":"ws_accept","req_id":7,"status":0,"headers":null,"code":"local_unreachable",)"
            R"("message":"a\u003cb \u0026 c\u003ed"})");

  protocol::WSAccept accepted;
  accepted.Type = protocol::TypeWSAccept;
  accepted.ReqID = 18446744073709551615u;
  accepted.Status = 101;
  accepted.Headers = protocol::Header{{"Upgrade", {"websocket"}}, {"Connection", {"Upgrade"}}};
  accepted.Caps = {"credit"};
  EXPECT_EQ(encoded(accepted),
            R"({"type":"ws_accept","req_id":18446744073709551615,"status":101,)"
            R"("headers":{"Connection":["Upgrade"],"Upgrade":["websocket"]},"caps":["credit"]})");

  // An answer without headers is an empty object, not null.
  accepted.Headers = protocol::Header{};
  accepted.Caps.clear();
  EXPECT_EQ(encoded(accepted), R"({"type":"ws_accept","req_id":18446744073709551615,"status":101,"headers":{}})");
}

TEST(Records, TunnelOpenMessagesDecode) {
  auto ws = decoded<protocol::WSOpen>(
      R"({"type":"ws_open","req_id":12,"tunnel_id":"t","path":"/a%20b","query":"x=1",)"
      R"("headers":{"Sec-Websocket-Key":["k"]},"caps":["credit"]})");
  EXPECT_EQ(ws.ReqID, 12u);
  EXPECT_EQ(ws.Path, "/a%20b");
  EXPECT_EQ(ws.Headers.at("Sec-Websocket-Key"), std::vector<std::string>{"k"});
  EXPECT_EQ(ws.Caps, std::vector<std::string>{"credit"});

  auto stream = decoded<protocol::StreamOpen>(
      R"({"type":"stream_open","req_id":3,"tunnel_id":"t","proto":"udp","dest":"10.1.2.3:53"})");
  EXPECT_EQ(stream.Proto, "udp");
  EXPECT_EQ(stream.Dest, "10.1.2.3:53");
  EXPECT_TRUE(stream.Caps.empty());

  protocol::StreamAck ack;
  ack.Type = protocol::TypeStreamAck;
  ack.ReqID = 3;
  EXPECT_EQ(encoded(ack), R"({"type":"stream_ack","req_id":3})");
}

TEST(Records, UDPProbeKeepsExact64BitValues) {
  auto probe = decoded<protocol::UDPProbe>(
      R"({"type":"udp_probe","tunnel_id":"t","seq":18446744073709551615,"ts":-9223372036854775808})");
  protocol::UDPProbeEcho echo{.Type = std::string(protocol::TypeUDPProbeEcho), .TunnelID = probe.TunnelID,
                              .Seq = probe.Seq, .TS = probe.TS};
  EXPECT_EQ(encoded(echo),
            R"({"type":"udp_probe_echo","tunnel_id":"t","seq":18446744073709551615,"ts":-9223372036854775808})");
}

TEST(Records, HTTPRequestAndResponseShapes) {
  auto req = decoded<protocol::HTTPRequest>(
      R"({"type":"http_request","req_id":5,"tunnel_id":"t","method":"POST","path":"/p","query":"",)"
      R"("headers":{"Content-Type":["text/plain"],"X-A":["1","2"]},"has_body":true,"content_length":11,)"
      R"("remote_addr":"1.2.3.4:5","caps":["body_credit"]})");
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Headers.at("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(req.HasBody);
  EXPECT_EQ(req.ContentLength, 11);
  EXPECT_FALSE(req.TETrailers);
  EXPECT_EQ(req.Caps, std::vector<std::string>{"body_credit"});

  protocol::HTTPResponse resp{.Type = std::string(protocol::TypeHTTPResponse), .ReqID = 5, .Status = 503,
                              .Headers = {{"Retry-After", {"5"}}}, .HasBody = true};
  EXPECT_EQ(encoded(resp),
            R"({"type":"http_response","req_id":5,"status":503,"headers":{"Retry-After":["5"]},"has_body":true})");

  protocol::HTTPError err{.Type = std::string(protocol::TypeHTTPError), .ReqID = 5, .Code = "body_too_large",
                          .Message = "yerel servis yaniti 32 MB sinirini asti"};
  EXPECT_EQ(encoded(err),
            R"({"type":"http_error","req_id":5,"code":"body_too_large","message":"yerel servis yaniti 32 MB sinirini asti"})");
}

TEST(Records, TerminalExitRefusalAndEnd) {
  protocol::TerminalExit exit{.Type = std::string(protocol::TypeTerminalExit), .SessionID = "s1", .Code = 1,
                              .Message = "terminal erisimi bu istemcide kapatilmistir"};
  EXPECT_EQ(encoded(exit),
            R"({"type":"terminal_exit","session_id":"s1","code":1,"message":"terminal erisimi bu istemcide kapatilmistir"})");
  exit.Code = 0;
  exit.Message.clear();
  EXPECT_EQ(encoded(exit), R"({"type":"terminal_exit","session_id":"s1","code":0})");

  auto open = decoded<protocol::TerminalOpen>(R"({"type":"terminal_open","session_id":"s2","cols":120,"rows":40})");
  EXPECT_EQ(open.Cols, 120);
  EXPECT_EQ(open.Rows, 40);
  EXPECT_EQ(open.Shell, "");

  // A size beyond 16 bits is a type error, not a silent wrap.
  protocol::TerminalOpen tooWide;
  EXPECT_FALSE(base::json::decode(R"({"type":"terminal_open","session_id":"s","cols":70000})", tooWide));

  auto input = decoded<protocol::TerminalInput>(R"({"type":"terminal_input","session_id":"s2","data":"bHMK"})");
  EXPECT_EQ(input.Data, (base::Bytes{'l', 's', '\n'}));

  // Output bytes need not be text: standard Base64 with padding.
  protocol::TerminalOutput out{
      .Type = std::string(protocol::TypeTerminalOutput), .SessionID = "s2", .Data = {'$', ' ', 0xff, 0x00}};
  EXPECT_EQ(encoded(out), R"({"type":"terminal_output","session_id":"s2","data":"JCD/AA=="})");
}

TEST(Records, FileRefusals) {
  protocol::FileOpenAck ack{.Type = std::string(protocol::TypeFileOpenAck), .XferID = 9, .OK = false, .Name = "",
                            .Size = 0, .Code = "disabled", .Message = "dosya aktarimi bu istemcide kapatilmistir"};
  EXPECT_EQ(encoded(ack),
            R"({"type":"file_open_ack","xfer_id":9,"ok":false,"code":"disabled",)"
            R"("message":"dosya aktarimi bu istemcide kapatilmistir"})");

  protocol::FileListResult list{.Type = std::string(protocol::TypeFileListResult), .ReqID = 3, .Dir = "", .Files = {},
                                .Code = "disabled", .Message = ""};
  EXPECT_EQ(encoded(list), R"({"type":"file_list_result","req_id":3,"code":"disabled"})");

  list.Code.clear();
  list.Dir = "/home/u/Downloads";
  list.Files = {{.Name = "a.txt", .Size = 0, .ModTime = 1700000000}};
  EXPECT_EQ(encoded(list),
            R"({"type":"file_list_result","req_id":3,"dir":"/home/u/Downloads",)"
            R"("files":[{"name":"a.txt","size":0,"mod_time":1700000000}]})");

  auto open = decoded<protocol::FileOpen>(R"({"type":"file_open","xfer_id":4,"dir":"put","name":"x.bin","size":10})");
  EXPECT_EQ(open.Dir, "put");
  EXPECT_EQ(open.Size, 10);
}

TEST(Records, FileDoneKeepsSizeAndDigestOfAFailure) {
  protocol::FileDone done{.Type = std::string(protocol::TypeFileDone), .XferID = 5, .OK = false, .Name = "",
                          .Size = 3, .SHA256 = "abc", .Code = "checksum", .Message = "boyut veya sha256 uyusmuyor"};
  EXPECT_EQ(encoded(done), R"({"type":"file_done","xfer_id":5,"ok":false,"size":3,"sha256":"abc",)"
                           R"("code":"checksum","message":"boyut veya sha256 uyusmuyor"})");
  done = {.Type = std::string(protocol::TypeFileDone), .XferID = 6, .OK = true, .Name = "a (1).txt", .Size = 0,
          .SHA256 = "", .Code = "", .Message = ""};
  EXPECT_EQ(encoded(done), R"({"type":"file_done","xfer_id":6,"ok":true,"name":"a (1).txt"})");
}

TEST(Records, ScreenErrorAndOpen) {
  protocol::ScreenError err{.Type = std::string(protocol::TypeScreenError), .SessionID = "s",
                            .Message = "ekran paylasimi bu istemcide kapatilmistir"};
  EXPECT_EQ(encoded(err),
            R"({"type":"screen_error","session_id":"s","message":"ekran paylasimi bu istemcide kapatilmistir"})");

  auto open = decoded<protocol::ScreenOpen>(
      R"({"type":"screen_open","session_id":"s","fps":30,"quality":70,"max_width":1920,"display":1,)"
      R"("mode":"screen2","stream_id":99,"layers":[{"id":0},{"id":1,"max_width":640,"quality":50}]})");
  EXPECT_EQ(open.StreamID, 99u);
  ASSERT_EQ(open.Layers.size(), 2u);
  EXPECT_EQ(open.Layers[1].MaxWidth, 640);
}

TEST(Records, DeployRefusalShape) {
  protocol::DeployEvent event{.Type = std::string(protocol::TypeDeployEvent), .AppID = "app-1", .DeploymentID = "",
                              .Step = "create", .Level = "error", .Message = "App deployment is disabled",
                              .AtUnixMs = 1700000000123};
  EXPECT_EQ(encoded(event),
            R"({"type":"deploy_event","app_id":"app-1","deployment_id":"","step":"create","level":"error",)"
            R"("message":"App deployment is disabled","at_unix_ms":1700000000123})");

  protocol::DeployStatus status{.Type = std::string(protocol::TypeDeployStatus), .AppID = "app-1",
                                .DeploymentID = "d-1", .State = "failed", .Services = {}, .Cron = {}};
  EXPECT_EQ(encoded(status),
            R"({"type":"deploy_status","app_id":"app-1","deployment_id":"d-1","state":"failed","services":[]})");

  status.Services = {{.Name = "web", .State = "running", .Health = "healthy", .Containers = 2, .Restarts = 0,
                      .Image = "", .LocalAddr = "127.0.0.1:32768", .CPUPct = 1.5, .MemMB = 0, .Error = ""}};
  status.Cron = {{.Name = "nightly", .Schedule = "0 3 * * *", .State = "idle", .LastRunUnixMs = 0, .LastExit = -1,
                  .LastDurationMs = 0, .LastError = "", .NextRunUnixMs = 0, .SkippedOverlaps = 2, .CPUPct = 0,
                  .MemMB = 0}};
  EXPECT_EQ(encoded(status),
            R"({"type":"deploy_status","app_id":"app-1","deployment_id":"d-1","state":"failed",)"
            R"("services":[{"name":"web","state":"running","health":"healthy","containers":2,"restarts":0,)"
            R"("local_addr":"127.0.0.1:32768","cpu_pct":1.5}],)"
            R"("cron":[{"name":"nightly","schedule":"0 3 * * *","state":"idle","last_exit":-1,"skipped":2}]})");
}

TEST(Records, DeployApplyAndActionDecode) {
  auto apply = decoded<protocol::DeployApply>(
      R"({"type":"deploy_apply","app_id":"a1","app_slug":"shop","deployment_id":"d2","strategy":"recreate",)"
      R"("services":[{"name":"web","source":{"kind":"git","git_url":"https://example.com/r.git","git_submodules":true},)"
      R"("port":8080,"env":{"A":"1"},"volumes":[{"name":"data","mount_path":"/data"}],"health":{"path":"/healthz"},)"
      R"("limits":{"memory_mb":-1,"cpus":0.5},"depends_on":["db"],)"
      R"("security":{"read_only":true,"tmpfs":[{"path":"/tmp","size_mb":16}],"no_new_privileges":false}}],)"
      R"("cron":[{"name":"nightly","schedule":"@daily","command":["sh","-c","true"]}],"hosted":true})");
  EXPECT_EQ(apply.AppID, "a1");
  EXPECT_EQ(apply.DeploymentID, "d2");
  EXPECT_TRUE(apply.Hosted);
  ASSERT_EQ(apply.Services.size(), 1u);
  const auto& web = apply.Services[0];
  EXPECT_EQ(web.Source.Kind, "git");
  EXPECT_TRUE(web.Source.GitSubmodules);
  EXPECT_EQ(web.Env.at("A"), "1");
  EXPECT_EQ(web.Volumes.at(0).MountPath, "/data");
  EXPECT_EQ(web.Health.Path, "/healthz");
  EXPECT_EQ(web.Limits.MemoryMB, -1);
  EXPECT_DOUBLE_EQ(web.Limits.CPUs, 0.5);
  ASSERT_TRUE(web.Security.has_value());
  EXPECT_TRUE(web.Security->ReadOnly);
  EXPECT_EQ(web.Security->Tmpfs.at(0).SizeMB, 16);
  // Present-and-false must stay distinguishable from absent: validation refuses it.
  EXPECT_EQ(web.Security->NoNewPrivileges, std::optional<bool>(false));
  ASSERT_EQ(apply.Cron.size(), 1u);
  EXPECT_EQ(apply.Cron[0].Command.size(), 3u);

  auto action = decoded<protocol::DeployAction>(
      R"({"type":"deploy_action","app_id":"a1","action":"remove","purge_volumes":true,"reason":"user"})");
  EXPECT_EQ(action.Action, "remove");
  EXPECT_TRUE(action.PurgeVolumes);
  EXPECT_EQ(action.DeploymentID, "");
}

TEST(Records, NetRegisterLeavesOutEmptyOptionalKeys) {
  protocol::NetRegister reg{.Type = "net_register", .WGPub = "AAAA", .Name = "", .Version = "", .DiscoPub = ""};
  EXPECT_EQ(encoded(reg), R"({"type":"net_register","wg_pub":"AAAA"})");
  reg.Name = "box";
  reg.DiscoPub = "BBBB";
  EXPECT_EQ(encoded(reg), R"({"type":"net_register","wg_pub":"AAAA","name":"box","disco_pub":"BBBB"})");
}

TEST(Records, NetRegisteredShapes) {
  protocol::NetRegistered reg;
  reg.Type = "net_registered";
  reg.NodeID = "n1";
  reg.IP = "100.64.0.2";
  reg.Name = "box";
  // Required keys stay even when zero; every optional key is left out.
  EXPECT_EQ(encoded(reg),
            R"({"type":"net_registered","node_id":"n1","ip":"100.64.0.2","name":"box","mtu":0,"kind":""})");

  auto full = decoded<protocol::NetRegistered>(
      R"({"type":"net_registered","node_id":"n1","ip":"100.64.0.2","name":"box","mtu":1380,"kind":"agent",)"
      R"("punch":true,"stun":["stun.example:3478"],"stun_port":3478,"tun":true,"pool":"100.64.0.0/24",)"
      R"("alog":true,"extra":1})");
  EXPECT_EQ(full.MTU, 1380);
  EXPECT_EQ(full.Kind, "agent");
  EXPECT_TRUE(full.Punch);
  EXPECT_EQ(full.STUN, std::vector<std::string>{"stun.example:3478"});
  EXPECT_EQ(full.STUNPort, 3478);
  EXPECT_TRUE(full.TUN);
  EXPECT_EQ(full.Pool, "100.64.0.0/24");
  EXPECT_TRUE(full.ALog);
  EXPECT_EQ(encoded(decoded<protocol::NetRegistered>(encoded(full))), encoded(full));

  auto err = decoded<protocol::NetError>(R"({"type":"net_error","code":"quota","message":"dolu"})");
  EXPECT_EQ(err, (protocol::NetError{.Type = "net_error", .Code = "quota", .Message = "dolu"}));
}

TEST(Records, NetMapMinimalDeltaWritesOnlyItsRequiredKeys) {
  protocol::NetMap m;
  m.Type = "net_map";
  m.Epoch = -3;
  m.Self = {.NodeID = "n1", .WGPub = "K1", .IP = "100.64.0.1", .Name = "a", .Kind = "agent", .Online = true};
  EXPECT_EQ(encoded(m), R"({"type":"net_map","epoch":-3,"full":false,)"
                        R"("self":{"node_id":"n1","wg_pub":"K1","ip":"100.64.0.1","name":"a","kind":"agent",)"
                        R"("online":true}})");
  // A present but empty DNS block is still sent: it means "these DNS data".
  m.DNS = protocol::NetDNS{};
  EXPECT_NE(encoded(m).find(R"("dns":{"resolver":"","zone":""})"), std::string::npos) << encoded(m);
}

TEST(Records, PathMessagesKeepTheirKeysAndOmitAZeroRoundTrip) {
  auto punch = decoded<protocol::NetPunch>(
      R"({"type":"net_punch","peer_wg_pub":"K2","peer_disco_pub":"D2","endpoints":["10.0.0.2:41641","[fd00::2]:41641"]})");
  EXPECT_EQ(punch.PeerWGPub, "K2");
  EXPECT_EQ(punch.Endpoints, (std::vector<std::string>{"10.0.0.2:41641", "[fd00::2]:41641"}));
  EXPECT_EQ(punch.Nonce, "");
  EXPECT_EQ(encoded(protocol::NetEndpoints{.Type = "net_endpoints", .Endpoints = {"10.0.0.1:5"}}),
            R"({"type":"net_endpoints","endpoints":["10.0.0.1:5"]})");
  EXPECT_EQ(encoded(protocol::NetPunchReq{.Type = "net_punch_req", .PeerWGPub = "K2"}),
            R"({"type":"net_punch_req","peer_wg_pub":"K2"})");
  // A relayed peer, and a direct one under a millisecond, carry no rtt_ms.
  protocol::NetStatus st{.Type = "net_status",
                         .Paths = {{.PeerWGPub = "K2", .Path = "direct", .RTTMs = 12},
                                   {.PeerWGPub = "K3", .Path = "direct", .RTTMs = 0},
                                   {.PeerWGPub = "K4", .Path = "relay"}}};
  EXPECT_EQ(encoded(st), R"({"type":"net_status","paths":[{"peer_wg_pub":"K2","path":"direct","rtt_ms":12},)"
                         R"({"peer_wg_pub":"K3","path":"direct"},{"peer_wg_pub":"K4","path":"relay"}]})");
}

TEST(Records, NetModeAlwaysCarriesItsSwitch) {
  // "Ended" is a report of its own: false is written, not left out.
  EXPECT_EQ(encoded(protocol::NetMode{.Type = "net_mode", .TUN = false}), R"({"type":"net_mode","tun":false})");
  EXPECT_TRUE(decoded<protocol::NetMode>(R"({"type":"net_mode","tun":true})").TUN);
}

TEST(Records, NetMapFullDecodesEveryTable) {
  auto m = decoded<protocol::NetMap>(R"({"type":"net_map","epoch":7,"full":true,
    "self":{"node_id":"n1","wg_pub":"K1","ip":"100.64.0.1","name":"a","kind":"agent","online":true},
    "mtu":1280,
    "peers":[{"node_id":"n2","wg_pub":"K2","ip":"100.64.0.2","name":"b","kind":"agent","online":false,
              "disco_pub":"D2","tun":true}],
    "removed_peers":["K3"],
    "shares_in":[{"id":"s1","name":"web","owner_name":"b","owner_ip":"100.64.0.2","port":80,"proto":"tcp",
                  "expires_unix":1700000000}],
    "removed_shares_in":["s0"],
    "shares_out":[{"id":"o1","name":"db","port":5432,"proto":"tcp","allow":["100.64.0.2"]}],
    "removed_shares_out":["o0"],
    "acl_set":true,
    "acl":[{"id":"r1","src":["100.64.0.0/24"],"proto":"tcp","ports":"22,80-90"}],
    "dns":{"resolver":"100.64.0.53","zone":"qn","suffix":"qn.internal","records":[{"name":"b","ip":"100.64.0.2"}]}})");
  EXPECT_EQ(m.Epoch, 7);
  EXPECT_TRUE(m.Full);
  EXPECT_EQ(m.Self.IP, "100.64.0.1");
  EXPECT_EQ(m.MTU, 1280);
  ASSERT_EQ(m.Peers.size(), 1u);
  EXPECT_EQ(m.Peers[0], (protocol::NetPeer{.NodeID = "n2",
                                           .WGPub = "K2",
                                           .IP = "100.64.0.2",
                                           .Name = "b",
                                           .Kind = "agent",
                                           .Online = false,
                                           .DiscoPub = "D2",
                                           .TUN = true}));
  EXPECT_EQ(m.RemovedPeers, std::vector<std::string>{"K3"});
  ASSERT_EQ(m.SharesIn.size(), 1u);
  EXPECT_EQ(m.SharesIn[0].ExpiresUnix, 1700000000);
  EXPECT_EQ(m.RemovedSharesIn, std::vector<std::string>{"s0"});
  ASSERT_EQ(m.SharesOut.size(), 1u);
  EXPECT_EQ(m.SharesOut[0].Allow, std::vector<std::string>{"100.64.0.2"});
  EXPECT_EQ(m.RemovedSharesOut, std::vector<std::string>{"o0"});
  EXPECT_TRUE(m.ACLSet);
  ASSERT_EQ(m.ACL.size(), 1u);
  EXPECT_EQ(m.ACL[0],
            (protocol::NetACLRule{.ID = "r1", .Src = {"100.64.0.0/24"}, .Proto = "tcp", .Ports = "22,80-90"}));
  ASSERT_TRUE(m.DNS.has_value());
  EXPECT_EQ(m.DNS->Suffix, "qn.internal");
  EXPECT_EQ(m.DNS->Records, (std::vector<protocol::NetDNSRecord>{{.Name = "b", .IP = "100.64.0.2"}}));
  // What the service sent comes back the same after a round trip.
  EXPECT_EQ(decoded<protocol::NetMap>(encoded(m)), m);
}

namespace {

// "udp_probe_echo" -> "UDPProbeEcho": the record naming rule of the link.
std::string recordNameOf(std::string_view type) {
  std::string name;
  std::size_t start = 0;
  while (start <= type.size()) {
    const std::size_t end = std::min(type.find('_', start), type.size());
    std::string word(type.substr(start, end - start));
    if (word == "http" || word == "ws" || word == "udp") {
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    name += word;
    start = end + 1;
  }
  return name;
}

template <class R>
void expectMarshalFastPath(std::string_view type) {
  SCOPED_TRACE(std::string(type));
  R record{};
  record.Type = std::string(type);
  const std::string text = encoded(record);
  EXPECT_TRUE(protocol::typePrefixMatches(text, type)) << text;
  auto marshalled = protocol::Marshal(record, type);
  ASSERT_TRUE(marshalled) << marshalled.error().text();
  EXPECT_EQ(*marshalled, text);

  EXPECT_EQ(std::string(qnJsonName(static_cast<const R*>(nullptr))), recordNameOf(type));
  const auto all = protocol::AllMessageTypes();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& info) { return info.type == type; }));

  // The same record named as another message is refused.
  EXPECT_FALSE(protocol::Marshal(record, "ping"));
}

}  // namespace

TEST(Records, EveryRecordPassesTheMarshalFastPathWithItsOwnType) {
  using namespace protocol;
  expectMarshalFastPath<Hello>(TypeHello);
  expectMarshalFastPath<HelloAck>(TypeHelloAck);
  expectMarshalFastPath<Bye>(TypeBye);
  expectMarshalFastPath<Pong>(TypePong);
  expectMarshalFastPath<ConfigUpdate>(TypeConfigUpdate);
  expectMarshalFastPath<DeviceUpdate>(TypeDeviceUpdate);
  expectMarshalFastPath<WindowUpdate>(TypeWindowUpdate);
  expectMarshalFastPath<HTTPRequest>(TypeHTTPRequest);
  expectMarshalFastPath<HTTPResponse>(TypeHTTPResponse);
  expectMarshalFastPath<HTTPError>(TypeHTTPError);
  expectMarshalFastPath<HTTPTrailers>(TypeHTTPTrailers);
  expectMarshalFastPath<Cancel>(TypeCancel);
  expectMarshalFastPath<WSOpen>(TypeWSOpen);
  expectMarshalFastPath<WSAccept>(TypeWSAccept);
  expectMarshalFastPath<WSClose>(TypeWSClose);
  expectMarshalFastPath<StreamOpen>(TypeStreamOpen);
  expectMarshalFastPath<StreamAck>(TypeStreamAck);
  expectMarshalFastPath<StreamClose>(TypeStreamClose);
  expectMarshalFastPath<UDPProbe>(TypeUDPProbe);
  expectMarshalFastPath<UDPProbeEcho>(TypeUDPProbeEcho);
  expectMarshalFastPath<UDPAgentStats>(TypeUDPAgentStats);
  expectMarshalFastPath<TerminalOpen>(TypeTerminalOpen);
  expectMarshalFastPath<TerminalInput>(TypeTerminalInput);
  expectMarshalFastPath<TerminalResize>(TypeTerminalResize);
  expectMarshalFastPath<TerminalClose>(TypeTerminalClose);
  expectMarshalFastPath<TerminalOutput>(TypeTerminalOutput);
  expectMarshalFastPath<TerminalExit>(TypeTerminalExit);
  expectMarshalFastPath<FileOpen>(TypeFileOpen);
  expectMarshalFastPath<FileOpenAck>(TypeFileOpenAck);
  expectMarshalFastPath<FileAck>(TypeFileAck);
  expectMarshalFastPath<FileEnd>(TypeFileEnd);
  expectMarshalFastPath<FileAbort>(TypeFileAbort);
  expectMarshalFastPath<FileDone>(TypeFileDone);
  expectMarshalFastPath<FileList>(TypeFileList);
  expectMarshalFastPath<FileListResult>(TypeFileListResult);
  expectMarshalFastPath<ScreenOpen>(TypeScreenOpen);
  expectMarshalFastPath<ScreenClose>(TypeScreenClose);
  expectMarshalFastPath<ScreenError>(TypeScreenError);
  expectMarshalFastPath<ScreenPing>(TypeScreenPing);
  expectMarshalFastPath<ScreenPong>(TypeScreenPong);
  expectMarshalFastPath<ScreenInfo>(TypeScreenInfo);
  expectMarshalFastPath<ScreenFrame>(TypeScreenFrame);
  expectMarshalFastPath<Screen2Layers>(TypeScreen2Layers);
  expectMarshalFastPath<Screen2Settings>(TypeScreen2Settings);
  expectMarshalFastPath<Screen2Keyframe>(TypeScreen2Keyframe);
  expectMarshalFastPath<Screen2Feedback>(TypeScreen2Feedback);
  expectMarshalFastPath<Screen2Stats>(TypeScreen2Stats);
  expectMarshalFastPath<Screen2Video>(TypeScreen2Video);
  expectMarshalFastPath<DeployApply>(TypeDeployApply);
  expectMarshalFastPath<DeployAction>(TypeDeployAction);
  expectMarshalFastPath<DeployEvent>(TypeDeployEvent);
  expectMarshalFastPath<DeployStatus>(TypeDeployStatus);
  expectMarshalFastPath<DeployLogsSub>(TypeDeployLogsSub);
  expectMarshalFastPath<NetRegister>(TypeNetRegister);
  expectMarshalFastPath<NetRegistered>(TypeNetRegistered);
  expectMarshalFastPath<NetError>(TypeNetError);
  expectMarshalFastPath<NetMap>(TypeNetMap);
  expectMarshalFastPath<NetPunch>(TypeNetPunch);
  expectMarshalFastPath<NetEndpoints>(TypeNetEndpoints);
  expectMarshalFastPath<NetPunchReq>(TypeNetPunchReq);
  expectMarshalFastPath<NetStatus>(TypeNetStatus);
  expectMarshalFastPath<NetAccessLog>(TypeNetAccessLog);
  expectMarshalFastPath<NetMode>(TypeNetMode);
}
