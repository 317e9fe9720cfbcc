#pragma once
// The per-link managers of the session subsystems as the core names them,
// and the refusals the core's permission gates send in their place.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "files/file_manager.hpp"
#include "protocol/deploy.hpp"
#include "protocol/files.hpp"
#include "protocol/screen.hpp"
#include "protocol/terminal.hpp"
#include "screen/screen_manager.hpp"
#include "session/session_sender.hpp"

namespace agent::core {

// Sends a control message from a task of its own; the result is not reported.
template <class Record>
void spawnSend(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx, Record message,
               std::string_view type) {
  cs->spawn("mesaj gonderilirken beklenmeyen hata",
            [cs, ctx, message = std::move(message), type]() -> boost::asio::awaitable<void> {
              (void)co_await cs->sendControl(ctx, message, type);
            });
}

// Remote screens have their own folder; the read loop makes one manager per link.
using screenManager = screen::screenManager;

// File transfers have their own folder; the read loop makes one per link.
using fileManager = files::fileManager;

// The refusal texts, shared by the permission gates and the managers above.
inline constexpr std::string_view terminalDisabledText = "terminal erisimi bu istemcide kapatilmistir";
inline constexpr std::string_view screenDisabledText = "ekran paylasimi bu istemcide kapatilmistir";
inline constexpr std::string_view filesDisabledText = "dosya aktarimi bu istemcide kapatilmistir";
// An open whose session id is over protocol::MaxSessionIDBytes.
inline constexpr std::string_view sessionIDTooLongText = "oturum kimligi cok uzun";

// "terminal_exit" (code 1) and "screen_error" refusing an open, by default because the feature is off.
void refuseTerminal(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx,
                    const std::string& sessionID, std::string_view message = terminalDisabledText);
void refuseScreen(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx,
                  const std::string& sessionID, std::string_view message = screenDisabledText);
void refuseFileList(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx, std::uint64_t reqID);
void refuseFileOpen(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx, std::uint64_t xferID);
// The answer to "deploy_apply" and "deploy_action" without an app manager.
void rejectDeployDisabled(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx,
                          const std::string& appID, const std::string& deploymentID);

}  // namespace agent::core
