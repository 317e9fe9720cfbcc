#include "screen_stream.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "agent_host_child.hpp"
#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/test_ca.hpp"
#include "perf_profile.hpp"
#include "ping_times.hpp"
#include "proc_stats.hpp"
#include "protocol/screen.hpp"
#include "service/service.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const char* kToken = "bench-token";

StreamFigures failure(std::string why) {
  StreamFigures f;
  f.error = std::move(why);
  return f;
}

base::Result<std::unique_ptr<service::Server>> startStandIn(const std::filesystem::path& caPath) {
  auto ca = fixtures::TestCA::create();
  if (!ca) return base::fail(ca.error());
  auto cert = ca->issueServer();
  if (!cert) return base::fail(cert.error());
  if (auto w = fixtures::writeFile(caPath, ca->certPem()); !w) return base::fail(w.error());
  service::Options so;
  so.token = kToken;
  so.tlsCertPem = cert->certPem;
  so.tlsKeyPem = cert->keyPem;
  so.publicHTTP = false;
  protocol::AgentSettings settings;
  settings.AllowScreen = true;
  so.handshake.ack.Settings = settings;
  return service::Server::start(std::move(so));
}

base::Result<fixtures::ChildProcess> startAgent(const fixtures::Xvfb& screen, const std::string& url,
                                                const std::filesystem::path& caPath, const std::filesystem::path& dir,
                                                const std::string& extraEnv) {
  writeAgentConfig(dir, R"({"enable_screen":true})");
  std::vector<std::string> env = {std::string("QUARNO_TOKEN=") + kToken, "HOME=" + dir.string(),
                                  "XDG_CONFIG_HOME=" + (dir / "config").string()};
  for (const auto& e : screen.env()) env.push_back(e);
  std::istringstream extra(extraEnv);
  for (std::string e; extra >> e;) env.push_back(e);
  auto agent = fixtures::ChildProcess::start({.program = QN_AGENT_HOST_PATH,
                                              .args = {"--server", url, "--ca", caPath.string()},
                                              .env = env,
                                              .stderrPath = dir / "agent.log"});
  if (!agent) return base::fail(agent.error());
  if (auto connected = awaitAgentConnected(*agent); !connected) return base::fail(connected.error());
  return std::move(*agent);
}

// What arrives on the link until `until`, counted into `f` when `count`;
// a "screen_error" ends it with the error.
void receive(service::Connection& c, Clock::time_point until, StreamFigures& f, bool count,
             std::vector<double>* captureMs, std::vector<double>* encodeMs) {
  while (f.error.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    auto m = c.next(left);
    if (!m) continue;
    if (m->type == "screen_error") {
      f.error = "screen_error: " + m->data;
      return;
    }
    if (m->type != "screen_frame" || !count) continue;
    protocol::ScreenFrame frame;
    if (!base::json::decode(m->data, frame)) continue;
    ++f.frames;
    f.bytes += static_cast<double>(frame.Data.size());
    f.width = static_cast<int>(frame.Width);
    f.height = static_cast<int>(frame.Height);
    f.screenW = static_cast<int>(frame.ScreenW);
    f.screenH = static_cast<int>(frame.ScreenH);
    captureMs->push_back(static_cast<double>(frame.CaptureMs));
    encodeMs->push_back(static_cast<double>(frame.EncodeMs));
  }
}

}  // namespace

StreamFigures measureStream(const fixtures::Xvfb& screen, const StreamRequest& req, const std::filesystem::path& dir,
                            const std::function<bool(const StreamFigures&)>& onMeasured) {
  std::filesystem::create_directories(dir);
  const auto caPath = dir / "ca.crt";
  auto srv = startStandIn(caPath);
  if (!srv) return failure("stand-in: " + srv.error().text());
  auto agent = startAgent(screen, (*srv)->url(), caPath, dir, req.agentEnv);
  if (!agent) return failure("agent: " + agent.error().text());
  auto conn = (*srv)->awaitConnection(20s);
  if (!conn) return failure("no link: " + conn.error().text());
  const boost::json::object open{{"type", "screen_open"}, {"session_id", "bench"},  {"mode", "mjpeg"},
                                 {"fps", req.fps},        {"quality", req.quality}, {"max_width", req.maxWidth}};
  if (auto sent = conn->sendJSON(open); !sent) return failure("screen_open: " + sent.error().text());

  // The first second is the stream's start-up (the X connection, the first buffers): not measured.
  StreamFigures f;
  std::vector<double> captureMs, encodeMs;
  receive(*conn, Clock::now() + 1s, f, false, nullptr, nullptr);
  const double cpu0 = processCPU(agent->pid());
  const auto t0 = Clock::now();
  receive(*conn, t0 + std::chrono::seconds(req.seconds), f, true, &captureMs, &encodeMs);
  f.agentCPU = processCPU(agent->pid()) - cpu0;
  f.agentKiB = residentKiB(agent->pid());
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.captureMs = percentile(captureMs, 0.5);
  f.encodeMs = percentile(encodeMs, 0.5);

  const bool profile = f.error.empty() && onMeasured(f);
  if (profile && req.profileSeconds > 0 && perfInstalled()) {
    const auto data = dir / "agent.perf.data";
    auto perf = startPerfRecord(agent->pid(), data);
    StreamFigures during;
    receive(*conn, Clock::now() + std::chrono::seconds(req.profileSeconds), during, false, nullptr, nullptr);
    stopPerfRecord(perf);
    printPerfTop(data, "the agent during the stream");
    printPerfTop(data, "the agent during the stream", true);
  }
  (void)conn->sendJSON(boost::json::object{{"type", "screen_close"}, {"session_id", "bench"}});
  (void)agent->stop();
  return f;
}

}  // namespace bench
