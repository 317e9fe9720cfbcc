// The hello exchange on an open link and what the agent keeps of its answer.
#include <boost/asio/use_awaitable.hpp>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "core/agent_impl.hpp"
#include "core/device_facts.hpp"
#include "core/seam_features.hpp"
#include "metrics/metrics.hpp"
#include "protocol/envelope.hpp"
#include "terminal/shells.hpp"

namespace agent {

namespace asio = boost::asio;

namespace core {

grantFlags grantsFrom(const std::vector<std::string>& features, bool noPosture, bool noNet) {
  grantFlags g;
  bool wgNet = false, wgRelay = false;
  for (const auto& f : features) {
    if (f == "flow_control") g.flowControl = true;
    else if (f == "screen_input_status") g.screenInputStatus = true;
    else if (f == "udp_probe") g.udpProbe = true;
    else if (f == "http_trailers") g.httpTrailers = true;
    else if (f == "posture") g.posture = !noPosture;
    else if (f == "device_cert") g.deviceCert = !noPosture;
    else if (f == "screen2") g.screen2 = true;
    else if (f == "screen2_layers") g.screen2Layers = true;
    else if (f == "screen2_stats") g.screen2Stats = true;
    else if (f == "screen2_feedback") g.screen2Feedback = true;
    else if (f == "screen2_video") g.screen2Video = true;
    else if (f == "screen2_fps60") g.screen2FPS60 = true;
    else if (f == "screen_cursor") g.screenCursor = true;
    else if (f == "screen_clipboard") g.screenClipboard = true;
    else if (f == "screen_files") g.screenFiles = true;
    else if (f == "screen_clipboard_image") g.screenClipboardImage = true;
    else if (f == "screen_info") g.screenInfo = true;
    else if (f == "screen_ping") g.screenPing = true;
    else if (f == "device_update") g.deviceUpdate = true;
    else if (f == "wg_net") wgNet = true;
    else if (f == "wg_relay") wgRelay = true;
  }
  g.wgNet = wgNet && wgRelay && !noNet;
  return g;
}

session::sessionSwitches switchesFrom(const grantFlags& g, bool noClipboard, bool noFileTransfer) {
  session::sessionSwitches s;
  s.flowControl = g.flowControl;
  s.screenInputStatus = g.screenInputStatus;
  s.udpProbe = g.udpProbe;
  s.httpTrailers = g.httpTrailers;
  s.screen2 = g.screen2;
  s.screen2Layers = g.screen2 && g.screen2Layers;
  s.screen2Stats = g.screen2 && g.screen2Stats;
  s.screen2Feedback = g.screen2 && g.screen2Feedback;
  s.screen2FPS60 = g.screen2 && g.screen2FPS60;
  s.screen2Video = g.screen2 && g.screen2Video;
  s.screenCursor = g.screenCursor;
  s.screenInfo = g.screenInfo;
  s.screenPing = g.screenPing;
  s.screenClipboard = g.screenClipboard && !noClipboard;
  s.screenClipboardImage = false;  // never taken, whatever the service grants
  s.screenFiles = g.screenFiles && !noFileTransfer;
  return s;
}

base::Duration idleLimitFor(std::int64_t heartbeatS, const Timings& t) {
  base::Duration hb = heartbeatS > 0 ? base::Duration(std::chrono::seconds(std::min<std::int64_t>(heartbeatS, 86400)))
                                     : t.DefaultHeartbeat;
  return std::max(hb * t.IdleHeartbeats, t.MinIdle);
}

}  // namespace core

std::vector<std::string> Agent::Impl::helloFeatures() const {
  std::vector<std::string> f = {"flow_control", "screen_input_status", "screen2",       "screen2_layers",
                                "screen2_stats", "screen2_feedback",   "screen2_fps60", "screen_info",
                                "screen_ping"};
  if (core::videoEncoderAvailable()) f.emplace_back("screen2_video");
  if (core::clipboardToolFound() && !opt.NoClipboard) f.emplace_back("screen_clipboard");
  if (!opt.NoFileTransfer) f.emplace_back("screen_files");
  f.emplace_back("udp_probe");
  f.emplace_back("http_trailers");
  // Deployment features need an app manager with a working engine; none exists in this build.
  if (!opt.NoPosture) {
    f.emplace_back("posture");
    f.emplace_back("device_cert");
  }
  if (!opt.NoNet) {
    f.emplace_back("wg_net");
    f.emplace_back("wg_relay");
    if (!opt.NoP2P && !core::directDisabledByEnv()) f.emplace_back("wg_punch");
    if (!opt.NoTUN) {
      f.emplace_back("wg_tun");
      f.emplace_back("wg_alog");
    }
  }
  return f;
}

asio::awaitable<base::Result<void>> Agent::Impl::handshake(base::Context ctx, session::linkPort& link,
                                                           session::writerPort& writer, std::string& sessionID) {
  // Shells come and go with installs: every hello tells the current set.
  terminal::shellSet found = terminal::discoverShells();
  {
    std::lock_guard lock(mu);
    shells = found;
  }

  protocol::Hello hello;
  hello.Type = protocol::TypeHello;
  hello.ClientVersion = opt.Version.empty() ? "dev" : opt.Version;
  hello.Platform = core::platformName;
  hello.ProtocolVersion = core::protocolVersion;
  hello.AppKind = opt.AppKind;
  hello.Features = helloFeatures();
  hello.Features.emplace_back("device_update");
  hello.RequestedTarget = opt.RequestedTarget;
  hello.RequestedTTLSec = opt.RequestedTTLSec;
  hello.IsService = opt.IsService;
  hello.Hostname = core::deviceHostname();
  hello.IPs = core::localIPs();
  hello.Shells = std::move(found.List);
  hello.DefaultShell = std::move(found.Default);
  if (auto m = metrics::Collect()) hello.Metrics = *m;
  hello.PrevNode = prevNodeHint();
  auto encoded = protocol::Marshal(hello, protocol::TypeHello);
  if (!encoded) co_return base::fail(std::move(encoded.error()));

  auto sent = co_await writer.write(ctx, session::msgKind::Text, base::Bytes(encoded->begin(), encoded->end()),
                                    t.HelloSend, false);
  if (!sent) co_return base::fail(std::move(sent.error()));

  auto msg = co_await link.read(ctx, t.AckRead);
  if (!msg) co_return base::fail(std::move(msg.error().err));
  protocol::HelloAck ack;
  if (auto r = base::json::decode(msg->data, ack); !r) co_return base::fail(std::move(r.error()));
  if (ack.Type != protocol::TypeHelloAck) {
    co_return base::fail(base::errorf("hello_ack bekleniyordu, alinan: %s", ack.Type));
  }

  noteConnected(ack);
  {
    std::lock_guard lock(mu);
    grants = core::grantsFrom(ack.Features, opt.NoPosture, opt.NoNet);
    deviceChallenge = ack.DeviceChallenge;
    devClientID = ack.ClientID;
  }
  settings.apply(ack.Settings, log);
  {
    std::lock_guard lock(mu);
    heartbeatS = ack.HeartbeatIntervalS;
    tunnels = ack.Tunnels;
  }
  obs->onConnected(ack.Tunnels);
  upd->confirmUpdate();

  Status st;
  st.State = StateConnected;
  st.Message = "baglandi";
  st.ClientID = ack.ClientID;
  st.Tunnels = core::statusTunnels(ack.Tunnels);
  emitter->emit(std::move(st));

  sessionID = ack.SessionID;
  log.info("el sikismasi basarili", "client", ack.ClientID, "session", ack.SessionID, "heartbeat_sn",
           ack.HeartbeatIntervalS, "tunel_sayisi", static_cast<std::int64_t>(ack.Tunnels.size()));
  if (ack.Tunnels.empty()) {
    log.info("bu istemciye tanimli tunel yok; panelden ya da 'quarno http <port>' ile eklenebilir");
  }
  for (const auto& tn : ack.Tunnels) {
    log.info("tunel aktif", "adlar", core::joinHostnames(tn.Hostnames), "hedef", tn.Target);
  }
  co_return base::Result<void>();
}

}  // namespace agent
