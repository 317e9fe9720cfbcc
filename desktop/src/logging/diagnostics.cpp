#include "logging/diagnostics.hpp"

#include <string_view>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "logging/redact.hpp"

namespace desktop {
namespace {

constexpr std::string_view kOS = "linux";
constexpr std::string_view kArch = "amd64";

#if defined(__clang__)
constexpr std::string_view kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "g++ " __VERSION__;
#else
constexpr std::string_view kCompiler = "c++ unknown";
#endif

}  // namespace

std::string diagnosticsText(const diagnosticsFacts& facts) {
  std::string text;
  auto line = [&text](std::string content) {
    text += content;
    text += '\n';
  };
  line(base::sprintf("Quarno Desktop %s", facts.version));
  line(base::sprintf("OS: %s/%s, %s", kOS, kArch, kCompiler));
  line(base::sprintf("Time: %s", base::formatRFC3339(facts.now)));
  line(base::sprintf("Server: %s", facts.serverAddr));
  line(base::sprintf("Signed in: %v", !base::trimSpace(facts.token).empty()));
  line(base::sprintf("State: %s", facts.state));
  if (!facts.message.empty()) line(base::sprintf("Message: %s", redactSecrets(facts.message)));
  line(base::sprintf("Tunnels: %d", facts.tunnels));
  if (facts.svc.found) {
    line(base::sprintf("Service/CLI agent: found (service=%v pid=%d version=%s connected=%v state=%s)",
                       facts.svc.service, facts.svc.pid, facts.svc.version, facts.svc.connected, facts.svc.state));
  }
  if (facts.notice) {
    line(base::sprintf("Config notice: %s (%s)", facts.notice->kind, redactSecrets(facts.notice->detail)));
  }
  line(base::sprintf("Log folder: %s", facts.logFolder));
  if (!facts.recent.empty()) {
    line("Recent warnings/errors:");
    for (const auto& item : facts.recent) line("  " + item);
  }
  return text;
}

}  // namespace desktop
