// quarno-agent-host: one Agent, its log on standard error and every status
// as one JSON line on standard output. SIGINT and SIGTERM stop it; SIGHUP
// reloads the configuration file and prints the outcome ({"changed":[...],
// "reconnecting":...}); SIGUSR1 prints the local status record in the form a
// local control socket answers "status" with ({"ok":true,"caps":...,
// "connected":...}); SIGUSR2, for tests and benchmarks, turns the node's
// direct socket into a blackhole or back (as a broken network would) and
// prints the node's counters of that moment ({"net_blackhole":true,
// "direct_tx":N,"relay_tx":N,"relay_rx":N}). Each is one JSON line. With
// --net-tun-up, the outcome of switching TUN mode on is one more:
// {"net_tun":{...}} with the TUN record, or {"net_tun_error":"..."}.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/net_testing.hpp"
#include "agent/status_json.hpp"
#include "agent/update_testing.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "host_args.hpp"
#include "host_version.hpp"
#include "localctl/messages.hpp"
#include "localctl/net_records.hpp"
#include "net_args.hpp"
#include "net_tun_up.hpp"

namespace {

std::string redactToken(std::string_view line, const std::string& token) {
  std::string out(line);
  if (token.empty()) return out;
  for (auto pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos + 7)) {
    out.replace(pos, token.size(), "[token]");
  }
  return out;
}

// Standard output is shared by the agent's status callback and the signal thread.
std::mutex outMu;

template <class T>
void printLine(const T& record) {
  auto line = base::json::encode(record);
  if (!line) return;
  std::lock_guard lock(outMu);
  std::fwrite(line->data(), 1, line->size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

localctl::Response statusReply(const agent::Agent& a) {
  const localctl::StatusInfo st = a.StatusInfo();
  localctl::Response r;
  r.Ok = true;
  r.Caps = a.Caps();
  r.PID = ::getpid();
  r.Connected = st.Connected;
  r.State = st.State;
  r.LastError = st.LastError;
  r.Server = st.Server;
  r.StartedAt = st.StartedAt;
  r.Reconnects = st.Reconnects;
  r.Disconnects = st.Disconnects;
  r.Tunnels = st.Tunnels;
  r.NodePinned = st.NodePinned;
  r.Nodes = st.Nodes;
  r.Deploy = st.Deploy;
  return r;
}

// The descriptors open right now, in order.
std::string openDescriptors() {
  std::string out = "{\"fds\":[";
  bool first = true;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
      if (!first) out += ",";
      out += std::to_string(fd);
      first = false;
    }
  }
  return out + "]}";
}

void printRaw(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The number in the file; 0 when it is missing or holds none.
std::int64_t sessionsFrom(const std::string& path) {
  std::ifstream in(path);
  std::int64_t n = 0;
  in >> n;
  return in ? n : 0;
}

struct checkLine {
  std::string update_result;
  std::string update_error;
};
QN_JSON(checkLine, (update_result, "update_result"), (update_error, "update_error,omitempty"))

struct netEventLine {
  std::string net_event;
};
QN_JSON(netEventLine, (net_event, "net_event"))

struct netTunLine {
  localctl::TunInfo net_tun;
};
QN_JSON(netTunLine, (net_tun, "net_tun"))

struct netTunErrorLine {
  std::string net_tun_error;
};
QN_JSON(netTunErrorLine, (net_tun_error, "net_tun_error"))

// Bounds the whole switch, the wait for the node's readiness included.
constexpr auto kTunUpLimit = std::chrono::seconds(30);

void switchTunOn(agent::Agent& a, const base::Context& ctx, base::Logger& log) {
  auto [upCtx, cancel] = base::withTimeout(ctx, kTunUpLimit);
  auto up = a.NetUp(upCtx);
  cancel();
  if (!up) {
    log.error("Mod B acilamadi", "hata", up.error());
    printLine(netTunErrorLine{up.error().text()});
    return;
  }
  log.info("Mod B acildi", "arayuz", up->Interface, "ip", up->IP);
  printLine(netTunLine{*up});
}

struct blackholeLine {
  bool net_blackhole = false;
  std::int64_t direct_tx = 0;
  std::int64_t relay_tx = 0;
  std::int64_t relay_rx = 0;
};
QN_JSON(blackholeLine, (net_blackhole, "net_blackhole"), (direct_tx, "direct_tx"), (relay_tx, "relay_tx"),
        (relay_rx, "relay_rx"))

// Flips the direct socket's blackhole; the counters tell what went which way until now.
blackholeLine toggleBlackhole(const agent::Agent& a, bool& on) {
  on = !on;
  agent::NetBlackholeDirectForTesting(a, on);
  const agent::NetTraffic t = agent::NetTrafficForTesting(a);
  return {.net_blackhole = on, .direct_tx = t.DirectTx, .relay_tx = t.RelayTx, .relay_rx = t.RelayRx};
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of ours is open: what a restart may have handed down.
  const std::string fdsAtStart = openDescriptors();
  auto args = parseHostArgs(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (!args) {
    std::fprintf(stderr, "quarno-agent-host: %s\n\n%s", args.error().text().c_str(), hostUsage().c_str());
    return 2;
  }
  if (args->help) {
    std::fputs(hostUsage().c_str(), stdout);
    return 0;
  }
  auto loaded = args->configPath ? config::LoadFile(*args->configPath) : config::Load();
  std::optional<std::string> envToken;
  if (const char* v = std::getenv(std::string(kTokenEnv).c_str())) envToken = v;
  auto settings = resolveSettings(*args, loaded.cfg, std::move(envToken));
  if (!settings) {
    std::fprintf(stderr, "quarno-agent-host: %s\n", settings.error().text().c_str());
    return 2;
  }
  const HostSettings& s = *settings;

  auto level = std::make_shared<base::LevelVar>(base::Level::Info);
  base::LoggerOptions lo;
  lo.sink = base::stderrSink();
  lo.level = level;
  lo.redact = [token = s.token](std::string_view line) { return redactToken(line, token); };
  base::Logger log(lo);
  if (loaded.err) log.warn("ayar dosyasi okunamadi", "hata", *loaded.err);

  agent::Options o;
  o.ServerAddr = s.serverAddr;
  o.Servers = args->servers;
  o.ServerPinned = args->pinned;
  o.NodeCachePath = args->nodeCache;
  o.ConfigPath = args->configPath.value_or("");
  o.ServerExplicit = s.serverExplicit;
  o.TokenExplicit = s.tokenExplicit;
  o.Insecure = s.insecure;
  o.Token = s.token;
  o.LocalURL = s.localURL;
  o.CACertPath = s.caPath;
  o.Log = log;
  o.LogLevel = level;
  o.AppKind = "agent-host";
  o.Version = std::string(hostVersion());
  applyUpdateTimings(args->update, o.timings);
  o.NoTerminal = !loaded.cfg.EnableTerminal;
  o.NoScreen = !loaded.cfg.EnableScreen;
  o.OnStatus = [](const agent::Status& st) { printLine(st); };
  o.NetKeyPath = args->netKey;
  o.NetShares = args->netShares;
  o.NetAccess = args->netAccess;
  if (!args->netTimings.empty()) {
    o.timings.NetDirectTimings = [list = args->netTimings](wgnet::DirectTimings& t) { applyNetTimings(list, t); };
  }
  // Outlives the agent, whose events it is told of.
  NetTunUp tunUp;
  o.OnNetEvent = [&tunUp](const std::string& line) {
    printLine(netEventLine{line});
    tunUp.onEvent(line);
  };
  agent::Agent a(std::move(o));
  const UpdateArgs& ua = args->update;
  if (ua.reportFds) printRaw(fdsAtStart);
  agent::UpdateTestHooks hooks;
  hooks.keys = ua.keys;
  if (!ua.sessionsFile.empty()) hooks.sessions = [path = ua.sessionsFile] { return sessionsFrom(path); };
  if (!ua.exitAfterWatchIf.empty() && ua.exitAfterWatchIf == hostVersion()) {
    hooks.afterWatch = [&log] {
      log.error("deneme: guncelleme denetiminden sonra cikiliyor");
      std::fflush(stdout);
      std::_Exit(3);
    };
  }
  agent::SetUpdateTestHooks(a, std::move(hooks));
  if (!ua.check.empty()) {
    auto ctx = base::Context::background();
    checkLine line;
    if (ua.check == "quiet") {
      auto r = a.CheckUpdateQuiet(ctx);
      if (r)
        line.update_result = *r;
      else
        line.update_error = r.error().text();
    } else {
      auto r = a.CheckUpdateNow(ctx);
      if (!r) line.update_error = r.error().text();
    }
    printLine(line);
    return line.update_error.empty() ? 0 : 1;
  }

  // Signals are taken by one thread: SIGHUP, SIGUSR1 and SIGUSR2 are
  // answered, the others cancel the agent's context.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> stopping{false};
  std::thread signals([set, cancel = cancel, ctx = ctx, &a, &log, &stopping]() mutable {
    bool blackhole = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP && !stopping) {
        if (auto r = a.Reload(ctx)) {
          printLine(*r);
        } else {
          log.warn("ayar yeniden yuklenemedi", "hata", r.error());
        }
        continue;
      }
      if (sig == SIGUSR1 && !stopping) {
        printLine(statusReply(a));
        continue;
      }
      if (sig == SIGUSR2 && !stopping) {
        printLine(toggleBlackhole(a, blackhole));
        continue;
      }
      if (sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2) continue;
      if (!stopping.exchange(true)) log.info("sinyal alindi, ajan durduruluyor", "sinyal", sig);
      cancel();
      return;
    }
  });

  if (args->netTunUp) tunUp.start(ctx, [&a, &log, ctx = ctx] { switchTunOn(a, ctx, log); });
  auto result = a.Run(ctx);

  // Wake the signal thread if it is still waiting (a signal that arrives
  // meanwhile stays pending and blocked, which is harmless), then join it.
  if (!stopping.exchange(true)) ::kill(::getpid(), SIGTERM);
  signals.join();
  tunUp.join();
  if (!result) {
    log.error("ajan durdu", "hata", result.error());
    return 1;
  }
  return 0;
}
