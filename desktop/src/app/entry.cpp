#include "desktop/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include "update/update.hpp"

namespace desktop {

ParsedArgs parseArgs(std::span<const std::string> args) {
  ParsedArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--hidden") {
      out.hidden = true;
    } else if (args[i] == "--qn-wait-pid") {
      if (i + 1 >= args.size()) break;
      const std::string& v = args[++i];
      long long pid = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
      if (ec == std::errc() && end == v.data() + v.size() && pid > 0 && pid <= INT32_MAX)
        out.waitPID = static_cast<pid_t>(pid);
    }
  }
  return out;
}

void waitPIDExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int runApplyUpdate(std::span<const std::string> args) { return runApplyUpdate(args, ApplyEnv{}); }

void runEntry(std::span<const std::string> args, AppDeps deps, const std::function<int(App&)>& runShell) {
  if (!args.empty() && args[0] == "--qn-apply-update") {
    std::fflush(nullptr);
    ::_exit(runApplyUpdate(args.subspan(1)));
  }
  const ParsedArgs parsed = parseArgs(args);
  if (parsed.waitPID > 0) waitPIDExit(parsed.waitPID, std::chrono::seconds(20));
  auto app = App::NewApp(false, std::move(deps));
  const int code = runShell(*app);
  // The window path has done this already, before its window went.
  if (!app->endShell()) app->logger().warn("ajan zamaninda durmadi");
  app->shutdown();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace desktop
