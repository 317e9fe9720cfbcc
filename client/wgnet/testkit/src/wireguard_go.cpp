#include "wireguard_go.hpp"

#include <thread>

namespace wgtest::detail {

using namespace std::chrono_literals;

base::Result<fixtures::ChildProcess> startWireguardGo(const std::string& ns, const std::filesystem::path& logPath) {
  auto child = fixtures::ChildProcess::start({.program = "/usr/sbin/ip",
                                              .args = {"netns", "exec", ns, "unshare", "-m", "sh", "-c",
                                                       "mount -t tmpfs tmpfs /run && exec wireguard-go -f wg0"},
                                              .env = fixtures::inheritEnv({"PATH"}),
                                              .stderrPath = logPath});
  if (!child) return base::fail(child.error());
  // The control socket appears once the daemon is up.
  const std::string in = inDaemon(child->pid());
  for (int i = 0; i < 100; ++i) {
    if (fixtures::runShell(in + "wg show wg0 >/dev/null 2>&1").exit == 0) return std::move(*child);
    std::this_thread::sleep_for(50ms);
  }
  return base::fail("wireguard-go did not come up");
}

std::string inDaemon(pid_t pid) { return "nsenter -t " + std::to_string(pid) + " -m -n "; }

std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

}  // namespace wgtest::detail
