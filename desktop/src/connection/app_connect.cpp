// The embedded agent's life cycle: connect, disconnect, the status and
// request callbacks, the run task, publishing, and the port share.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "agent/status_json.hpp"
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "config/config.hpp"
#include "connection/traffic_stats.hpp"
#include "desktop/app.hpp"
#include "support/done_signal.hpp"
#include "support/task_group.hpp"
#include "update/build_info.hpp"

namespace desktop {
namespace {

constexpr std::string_view kLegacyServer = "localhost:8443";

// "ts" and "time" of a request-log entry from the local clock.
void localStamps(RequestLogEntry& e) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  e.Ts = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    e.Ts += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    e.Ts += buf;
  }
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  e.Time = buf;
}

}  // namespace

bool isAlreadyConnectedMsg(std::string_view text) {
  return text.find("(409)") != std::string_view::npos ||
         base::toLowerASCII(text).find("already connected") != std::string::npos;
}

std::string App::Connect() { return connect("", false); }
std::string App::StopSharing() { return connect("", false); }

std::string App::Reconnect() {
  std::string target;
  bool secure = false;
  {
    std::lock_guard lock(mu_);
    target = target_;
    secure = secure_;
  }
  return connect(target, secure);
}

std::string App::SharePort(std::int64_t port, bool secure) {
  if (port < 1 || port > 65535) return tm("app.badPort");
  {
    std::lock_guard lock(mu_);
    cfg_.LastPort = port;
    std::vector<std::int64_t> recent{port};
    for (auto p : cfg_.RecentPorts) {
      if (recent.size() == 6) break;
      if (p != port) recent.push_back(p);
    }
    cfg_.RecentPorts = std::move(recent);
  }
  if (auto saved = persist(); !saved) log_.warn("port gecmisi kaydedilemedi", "hata", saved.error());
  return connect("http://localhost:" + std::to_string(port), secure);
}

std::string App::connect(std::string target, bool secure) {
  std::lock_guard connLock(connMu_);
  if (serviceBlocks()) {
    log_.info("baglanti atlandi: CLI ajani/servis calisiyor");
    return tm("svc.active");
  }
  Config c;
  std::uint64_t gen = 0;
  std::optional<base::CancelFunc> oldCancel;
  std::shared_ptr<DoneSignal> oldDone;
  {
    std::lock_guard lock(mu_);
    c = cfg_;
    gen = gen_;
    if (hasCancel_) oldCancel = cancel_;
    hasCancel_ = false;
    oldDone = done_;
    // From here on the old agent's callbacks are dropped.
    ag_.reset();
  }
  std::string server = c.ServerAddr;
  if (server.empty() || server == kLegacyServer) server = std::string(config::DefaultServerAddr);
  if (c.Token.empty()) return tm("app.tokenEmpty");

  if (oldCancel) (*oldCancel)();
  if (oldDone && !oldDone->wait(t_.OldAgentWait)) log_.warn("eski ajan zamaninda kapanmadi, yine de baglaniliyor");

  agent::Options o;
  o.ServerAddr = server;
  o.Token = c.Token;
  o.LocalURL = target;
  o.RequestedTarget = target;
  o.Insecure = c.Insecure;
  o.CACertPath = c.CACertPath;
  o.NoTerminal = c.NoTerminal || secure;
  o.NoScreen = c.NoScreen || secure;
  o.EnableDeploy = c.EnableDeploy && !secure;
  o.TerminalPlainZsh = c.TerminalPlainZsh;
  o.TerminalPlainBash = c.TerminalPlainBash;
  o.Version = std::string(desktopVersion());
  o.AppKind = "desktop";
  o.NoAutoUpdate = true;
  o.Log = log_;
  o.timings = deps_.agentTimings;
  // The callbacks know their agent by identity; it is set before Run starts.
  auto self = std::make_shared<const agent::Agent*>(nullptr);
  o.OnStatus = [this, self](const agent::Status& st) {
    if (isCurrent(*self)) publish(st);
  };
  o.OnRequest = [this](const std::string& method, const std::string& path, int status, base::Duration took) {
    onRequest(method, path, status, took);
  };
  const bool deploy = o.EnableDeploy;
  auto ag = std::make_shared<agent::Agent>(std::move(o));
  *self = ag.get();

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto done = std::make_shared<DoneSignal>();
  {
    std::lock_guard lock(mu_);
    // A Disconnect while this connect waited: start nothing. Checked and
    // stored under one lock, so a Disconnect cannot slip in between.
    if (gen_ != gen) return "";
    cancel_ = cancel;
    hasCancel_ = true;
    ag_ = ag;
    done_ = done;
    target_ = target;
    secure_ = secure;
    agDeploy_ = deploy;
  }
  traffic_->reset();
  spawn([this, ag, ctx, cancel, done] { runAgent(ag, ctx, cancel, done); });
  return "";
}

void App::runAgent(std::shared_ptr<agent::Agent> ag, base::Context ctx, base::CancelFunc cancel,
                   std::shared_ptr<DoneSignal> done) {
  auto result = ag->Run(ctx);
  if (!result && isCurrent(ag.get())) {
    agent::Status st;
    st.State = std::string(agent::StateFatal);
    st.Message = result.error().text();
    publish(st);
  }
  cancel();
  done->close();
}

void App::onRequest(const std::string& method, const std::string& path, int status, base::Duration took) {
  traffic_->add(status, took);
  if (!shell_.attached()) return;
  RequestLogEntry e;
  localStamps(e);
  e.Method = method;
  e.Path = path;
  e.Status = status;
  e.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  emitRecord("request_log", e);
}

void App::Disconnect() {
  {
    std::lock_guard lock(mu_);
    if (hasCancel_) cancel_();
    hasCancel_ = false;
    ag_.reset();
    target_.clear();
    secure_ = false;
    ++gen_;
  }
  netTrackClear();
  agent::Status st;
  st.State = std::string(agent::StateStopped);
  st.Message = tm("status.cut");
  publish(st);
}

bool App::disconnectAndWait(std::chrono::milliseconds limit) {
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard lock(mu_);
    done = done_;
  }
  Disconnect();
  return done == nullptr || done->wait(limit);
}

void App::CloseSessions() {
  std::shared_ptr<agent::Agent> ag;
  {
    std::lock_guard lock(mu_);
    ag = ag_;
  }
  if (ag) ag->CloseSessions();
}

bool App::isCurrent(const agent::Agent* a) {
  std::lock_guard lock(mu_);
  return a != nullptr && ag_.get() == a;
}

void App::publish(const agent::Status& in) {
  agent::Status st = in;
  std::string prev;
  bool prevWasUp = false;
  {
    std::lock_guard lock(mu_);
    prev = prevState_;
    prevWasUp = wasUp_;
    prevState_ = st.State;
    if (st.State == agent::StateConnected) {
      wasUp_ = true;
      if (prev != agent::StateConnected) connAt_ = base::Time::now();
      // The agent stamps every status it sends, also the ones that only bring
      // new session counts or tunnels; the page counts the connection's age
      // from "since", so while connected it is the moment the link came up.
      st.Since = connAt_;
    }
    if (st.State == agent::StateStopped) wasUp_ = false;
    status_ = st;
  }
  emitRecord("status", st);
  notifyTransition(prev, prevWasUp, st);
  if (st.State == agent::StateConnected && prev != agent::StateConnected) {
    netTrackBumpEpoch();
    spawn([this] { netReapply(); });
  }
  if (st.State == agent::StateFatal && isAlreadyConnectedMsg(st.Message)) spawn([this] { serviceLoopTick(); });
}

agent::Status App::GetStatus() {
  std::lock_guard lock(mu_);
  return status_;
}

TrafficSnapshot App::GetTraffic() { return traffic_->snapshot().first; }

std::string App::CurrentShare() {
  std::lock_guard lock(mu_);
  return ag_ ? target_ : "";
}

std::string App::Platform() { return std::string(kPlatform); }

}  // namespace desktop
