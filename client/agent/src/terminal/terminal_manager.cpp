#include "terminal/terminal_manager.hpp"

#include <unistd.h>

#include "protocol/message_type.hpp"
#include "terminal/pty.hpp"
#include "terminal/start_shell.hpp"
#include "terminal/terminal_session.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the spawned coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::terminal {

namespace asio = boost::asio;

namespace {

// Sends one "terminal_exit"; its result is of no use to anyone.
asio::awaitable<void> sendExit(std::shared_ptr<session::sessionSender> cs, base::Context ctx, std::string sessionID,
                               int code, std::string message) {
  protocol::TerminalExit exit;
  exit.Type = protocol::TypeTerminalExit;
  exit.SessionID = std::move(sessionID);
  exit.Code = code;
  exit.Message = std::move(message);
  (void)co_await cs->sendControl(std::move(ctx), exit, protocol::TypeTerminalExit);
}

}  // namespace

terminalManager::terminalManager(std::shared_ptr<session::sessionSender> cs) : cs_(std::move(cs)) {}

void terminalManager::setOnChanged(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onChanged_ = std::move(fn);
}

std::int64_t terminalManager::count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(sessions_.size());
}

bool terminalManager::full() const { return count() >= limit(); }

std::shared_ptr<terminalSession> terminalManager::find(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() ? nullptr : it->second;
}

std::optional<std::function<void()>> terminalManager::remove(const std::string& sessionID,
                                                             const terminalSession* only) {
  std::shared_ptr<terminalSession> s;
  std::function<void()> changed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end() || (only && it->second.get() != only)) return std::nullopt;
    s = std::move(it->second);
    sessions_.erase(it);
    changed = onChanged_;
  }
  s->shutdown();
  return changed;
}

void terminalManager::refuse(const base::Context& ctx, const std::string& sessionID, std::string message) {
  cs_->spawn("terminal_exit gonderilirken beklenmeyen hata",
             [cs = cs_, ctx, sessionID, message = std::move(message)]() -> asio::awaitable<void> {
               co_await sendExit(cs, ctx, sessionID, 1, message);
             });
}

void terminalManager::open(const base::Context& ctx, const protocol::TerminalOpen& req) {
  const std::string& id = req.SessionID;
  // Two live sessions under one id would take each other's input and end.
  if (auto changed = remove(id); changed && *changed) (*changed)();

  const std::string wanted = req.Shell.empty() ? shells.Default : req.Shell;
  const protocol::ShellInfo* shell = shells.find(wanted);
  if (!shell) return refuse(ctx, id, std::string(unknownShellText) + ": " + req.Shell);
  if (full()) return refuse(ctx, id, std::string(sessionLimitText));

  auto pty = openPty();
  if (!pty) return refuse(ctx, id, "pty acilamadi: " + pty.error().text());
  // Sized before the shell starts, so that it reads its size once and right.
  if (req.Cols != 0 && req.Rows != 0) (void)resizePty(pty->master, req.Cols, req.Rows);
  launchSpec spec = launch ? launch(*shell) : prepareLaunch(shell->ID, shell->Path, plainZsh, plainBash);
  auto child = startShell(cs_->executor(), std::move(spec), pty->slavePath);
  if (!child) {
    ::close(pty->master);
    return refuse(ctx, id, "kabuk baslatilamadi: " + child.error().text());
  }

  auto s = std::make_shared<terminalSession>(id, cs_, pty->master, std::move(*child));
  std::function<void()> changed;
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    if (static_cast<int>(sessions_.size()) < limit()) {
      sessions_.emplace(id, s);
      stored = true;
      changed = onChanged_;
    }
  }
  if (!stored) {
    s->shutdown();
    return refuse(ctx, id, std::string(sessionLimitText));
  }
  if (changed) changed();
  s->start(ctx);
  cs_->spawn("terminal beklenirken beklenmeyen hata", [self = shared_from_this(), s, ctx]() -> asio::awaitable<void> {
    const int code = co_await s->ended();
    co_await self->finish(ctx, s, code, {});
  });
}

asio::awaitable<void> terminalManager::finish(base::Context ctx, std::shared_ptr<terminalSession> s, int code,
                                              std::string message) {
  // Gone already: the service closed it, or closeAll or a newer open took it.
  auto changed = remove(s->id, s.get());
  if (!changed) co_return;
  co_await sendExit(cs_, ctx, s->id, code, std::move(message));
  if (*changed) (*changed)();
}

void terminalManager::input(const std::string& sessionID, base::ByteView data) {
  if (auto s = find(sessionID)) s->input(data);
}

void terminalManager::resize(const std::string& sessionID, std::uint16_t cols, std::uint16_t rows) {
  if (auto s = find(sessionID)) s->resize(cols, rows);
}

void terminalManager::closeSession(const std::string& sessionID) {
  if (auto changed = remove(sessionID); changed && *changed) (*changed)();
}

void terminalManager::closeAll() {
  std::map<std::string, std::shared_ptr<terminalSession>> taken;
  std::function<void()> changed;
  {
    std::lock_guard lock(mu_);
    taken.swap(sessions_);
    changed = onChanged_;
  }
  for (auto& [id, s] : taken) s->shutdown();
  if (changed) changed();
}

}  // namespace agent::terminal
