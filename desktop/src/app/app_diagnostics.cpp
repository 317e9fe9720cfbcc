// The log folder and the diagnostics summary.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "desktop/app.hpp"
#include "logging/diagnostics.hpp"
#include "logging/err_ring.hpp"
#include "logging/log_dir.hpp"
#include "process/child.hpp"
#include "support/task_group.hpp"
#include "update/build_info.hpp"

namespace desktop {
namespace {

// The environment a desktop helper needs to find the session, and nothing else.
std::vector<std::string> sessionEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "USER", "LANG", "LC_ALL", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                           "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// The program on PATH; PATH is not searched by the spawn helper itself.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace

std::string App::OpenLogFolder() {
  const std::string dir = logDir();
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
  if (deps_.launch) {
    auto started = deps_.launch("xdg-open", {dir});
    return started ? "" : started.error().text();
  }
  auto started = startReaped({.program = onPath("xdg-open"), .args = {dir}, .env = sessionEnv()});
  return started ? "" : started.error().text();
}

base::Result<void> App::startReaped(const process::Command& cmd) {
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  auto child = process::start(ioc->get_executor(), cmd);
  if (!child) return base::fail(std::move(child.error()));
  auto owned = std::make_shared<process::Child>(std::move(*child));
  spawn([ioc, owned] {
    boost::asio::co_spawn(
        *ioc, [owned]() -> boost::asio::awaitable<void> { co_await owned->wait(); }, boost::asio::detached);
    ioc->run();
  });
  return {};
}

std::string App::diagnosticsText() {
  diagnosticsFacts f;
  f.version = std::string(desktopVersion());
  f.now = base::Time::now();
  {
    std::lock_guard lock(mu_);
    f.state = status_.State;
    f.message = status_.Message;
    f.tunnels = status_.Tunnels.size();
    f.serverAddr = cfg_.ServerAddr;
    f.token = cfg_.Token;
    f.svc = {svc_.Found, svc_.Service, svc_.PID, svc_.Version, svc_.Connected, svc_.State};
    if (cfgNotice_) f.notice = diagnosticsFacts::noticeFacts{cfgNotice_->Kind, cfgNotice_->Detail};
  }
  f.logFolder = logDir();
  if (errs_) f.recent = errs_->list();
  return desktop::diagnosticsText(f);
}

std::string App::CopyDiagnostics() {
  std::string text = diagnosticsText();
  if (auto s = shell_.lease()) (void)s->setClipboard(text);
  return text;
}

}  // namespace desktop
