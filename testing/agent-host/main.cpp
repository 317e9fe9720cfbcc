// quarno-agent-host: one Agent, its log on standard error and every status
// as one JSON line on standard output. SIGINT and SIGTERM stop it.
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/status_json.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "host_args.hpp"

namespace {

std::string redactToken(std::string_view line, const std::string& token) {
  std::string out(line);
  if (token.empty()) return out;
  for (auto pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos + 7)) {
    out.replace(pos, token.size(), "[token]");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseHostArgs(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (!args) {
    std::fprintf(
        stderr,
        "quarno-agent-host: %s\nkullanim: QUARNO_TOKEN=T quarno-agent-host --server URL --local URL [--ca FILE]\n"
        "          quarno-agent-host --server URL --token-file FILE --local URL [--ca FILE]\n",
        args.error().text().c_str());
    return 2;
  }
  auto loaded = config::Load();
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

  // Signals are taken by one thread that cancels the agent's context.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> stopping{false};
  std::thread signals([set, cancel = cancel, &log, &stopping]() mutable {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stopping = true;
    log.info("sinyal alindi, ajan durduruluyor", "sinyal", sig);
    cancel();
  });

  agent::Options o;
  o.ServerAddr = s.serverAddr;
  o.Insecure = s.insecure;
  o.Token = s.token;
  o.LocalURL = s.localURL;
  o.CACertPath = s.caPath;
  o.ServerPinned = true;
  o.Log = log;
  o.LogLevel = level;
  o.AppKind = "agent-host";
  o.Version = "dev";
  o.NoTerminal = !loaded.cfg.EnableTerminal;
  o.NoScreen = !loaded.cfg.EnableScreen;
  o.OnStatus = [](const agent::Status& st) {
    auto line = base::json::encode(st);
    if (!line) return;
    std::fwrite(line->data(), 1, line->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  agent::Agent a(std::move(o));
  auto result = a.Run(ctx);

  // Wake the signal thread if it is still waiting (a signal that arrives
  // meanwhile stays pending and blocked, which is harmless), then join it.
  if (!stopping.exchange(true)) ::kill(::getpid(), SIGTERM);
  signals.join();
  if (!result) {
    log.error("ajan durdu", "hata", result.error());
    return 1;
  }
  return 0;
}
