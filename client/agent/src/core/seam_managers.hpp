#pragma once
// The per-connection managers of screens and file transfers. Those
// subsystems are not part of this build: each manager
// answers a request the way its feature answers when it is switched off on
// this computer, holds no sessions and ignores traffic for unknown ids.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "core/session_sender.hpp"
#include "protocol/deploy.hpp"
#include "protocol/files.hpp"
#include "protocol/screen.hpp"
#include "protocol/terminal.hpp"

namespace agent::core {

// Sends a control message from a task of its own; the result is not reported.
template <class Record>
void spawnSend(const std::shared_ptr<sessionSender>& cs, const base::Context& ctx, Record message,
               std::string_view type) {
  cs->spawn("mesaj gonderilirken beklenmeyen hata",
            [cs, ctx, message = std::move(message), type]() -> boost::asio::awaitable<void> {
              (void)co_await cs->sendControl(ctx, message, type);
            });
}

class screenManager {
 public:
  screenManager(std::shared_ptr<sessionSender> cs, std::function<void()> onChanged)
      : cs_(std::move(cs)), onChanged_(std::move(onChanged)) {}
  void open(const base::Context& ctx, const protocol::ScreenOpen& req);
  void closeSession(const std::string&) {}
  void closeAll() {}
  std::int64_t count() const { return 0; }

 private:
  std::shared_ptr<sessionSender> cs_;
  std::function<void()> onChanged_;
};

class fileManager {
 public:
  explicit fileManager(std::shared_ptr<sessionSender> cs) : cs_(std::move(cs)) {}
  void open(const base::Context& ctx, const protocol::FileOpen& req);
  void list(const base::Context& ctx, std::uint64_t reqID);
  void data(const base::Context&, std::uint64_t, base::ByteView) {}
  void end(const base::Context&, const protocol::FileEnd&) {}
  void ack(std::uint64_t, std::int64_t) {}
  void abortFromPeer(std::uint64_t) {}
  void closeAll() {}
  std::int64_t count() const { return 0; }

 private:
  std::shared_ptr<sessionSender> cs_;
};

// The refusal texts, shared by the permission gates and the managers above.
inline constexpr std::string_view terminalDisabledText = "terminal erisimi bu istemcide kapatilmistir";
inline constexpr std::string_view screenDisabledText = "ekran paylasimi bu istemcide kapatilmistir";
inline constexpr std::string_view filesDisabledText = "dosya aktarimi bu istemcide kapatilmistir";

void refuseTerminal(const std::shared_ptr<sessionSender>& cs, const base::Context& ctx, const std::string& sessionID);
void refuseScreen(const std::shared_ptr<sessionSender>& cs, const base::Context& ctx, const std::string& sessionID);
void refuseFileList(const std::shared_ptr<sessionSender>& cs, const base::Context& ctx, std::uint64_t reqID);
void refuseFileOpen(const std::shared_ptr<sessionSender>& cs, const base::Context& ctx, std::uint64_t xferID);
// The answer to "deploy_apply" and "deploy_action" without an app manager.
void rejectDeployDisabled(const std::shared_ptr<sessionSender>& cs, const base::Context& ctx, const std::string& appID,
                          const std::string& deploymentID);

}  // namespace agent::core
