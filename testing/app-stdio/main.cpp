// quarno-app-stdio: the desktop's application object without a window.
// One call per line on standard input:
//   {"id":1,"method":"SetToken","args":["qrn_live_..."]}
// answered on standard output by {"id":1,"result":...} or {"id":1,"error":"..."},
// with every event and window request as a line of its own (see
// desktop/headless_shell.hpp). Calls run concurrently, each on a thread of
// its own, as a window's calls do. End of input closes the "window" (unless
// --keep-open, see stdio_args.hpp).
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/app_calls.hpp"
#include "desktop/entry.hpp"
#include "desktop/headless_shell.hpp"
#include "stdio_args.hpp"

namespace {

std::mutex outMu;

void writeLine(std::string line) {
  line += '\n';
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void answer(desktop::App& app, std::string line) {
  auto call = desktop::decodeCall(line);
  if (!call) {
    writeLine(R"({"id":null,"error":)" + boost::json::serialize(boost::json::string(call.error().text())) + "}");
    return;
  }
  const std::string id = boost::json::serialize(call->id);
  auto result = desktop::invoke(app, call->method, call->args);
  if (result)
    writeLine(R"({"id":)" + id + R"(,"result":)" + *result + "}");
  else
    writeLine(R"({"id":)" + id + R"(,"error":)" + boost::json::serialize(boost::json::string(result.error().text())) +
              "}");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> all(argv + 1, argv + argc);
  auto args = parseStdioArgs(all);
  if (!args) {
    std::fprintf(stderr, "quarno-app-stdio: %s\n", args.error().text().c_str());
    return 2;
  }
  desktop::AppDeps deps;
  deps.userCtlSocket = args->userCtl;
  deps.systemCtlSocket = args->systemCtl;
  deps.euid = args->euid;
  if (args->serviceEvery) deps.timings.ServiceEvery = *args->serviceEvery;
  if (args->netPreparing) deps.timings.NetPreparing = *args->netPreparing;
  if (args->keyInUse) deps.agentTimings.KeyInUseLimit = *args->keyInUse;
  if (args->netTunReady) deps.agentTimings.NetTunReady = *args->netTunReady;
  const bool discard = args->discardEvents;
  const bool keepOpen = args->keepOpen;
  desktop::runEntry(args->rest, std::move(deps), [discard, keepOpen](desktop::App& app) {
    // Never destroyed: agent threads and calls still running may emit until
    // the entry function ends the process.
    auto* shell = new desktop::HeadlessShell(writeLine, discard);
    app.startup(shell);
    std::thread reader([&app, shell, keepOpen] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::thread([&app, line = std::move(line)]() mutable { answer(app, std::move(line)); }).detach();
      }
      if (!keepOpen) shell->quit();
    });
    reader.detach();
    shell->waitQuit();
    return 0;
  });
}
