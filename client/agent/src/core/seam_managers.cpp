#include "core/seam_managers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "i18n/i18n.hpp"
#include "protocol/message_type.hpp"

namespace agent::core {

namespace asio = boost::asio;

void refuseTerminal(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx,
                    const std::string& sessionID, std::string_view message) {
  spawnSend(cs, ctx,
            protocol::TerminalExit{std::string(protocol::TypeTerminalExit), sessionID, 1, std::string(message)},
            protocol::TypeTerminalExit);
}

void refuseScreen(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx,
                  const std::string& sessionID, std::string_view message) {
  spawnSend(cs, ctx, protocol::ScreenError{std::string(protocol::TypeScreenError), sessionID, std::string(message)},
            protocol::TypeScreenError);
}

void refuseFileList(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx, std::uint64_t reqID) {
  protocol::FileListResult r;
  r.Type = protocol::TypeFileListResult;
  r.ReqID = reqID;
  r.Code = "disabled";
  spawnSend(cs, ctx, std::move(r), protocol::TypeFileListResult);
}

void refuseFileOpen(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx, std::uint64_t xferID) {
  protocol::FileOpenAck r;
  r.Type = protocol::TypeFileOpenAck;
  r.XferID = xferID;
  r.OK = false;
  r.Code = "disabled";
  r.Message = filesDisabledText;
  spawnSend(cs, ctx, std::move(r), protocol::TypeFileOpenAck);
}

void rejectDeployDisabled(const std::shared_ptr<session::sessionSender>& cs, const base::Context& ctx,
                          const std::string& appID, const std::string& deploymentID) {
  protocol::DeployEvent ev;
  ev.Type = protocol::TypeDeployEvent;
  ev.AppID = appID;
  ev.DeploymentID = deploymentID;
  ev.Step = "create";
  ev.Level = "error";
  ev.Message = i18n::T("apps.rt.disabled");
  ev.AtUnixMs = base::Time::now().unixNanos() / 1'000'000;
  protocol::DeployStatus st;
  st.Type = protocol::TypeDeployStatus;
  st.AppID = appID;
  st.DeploymentID = deploymentID;
  st.State = "failed";
  // The event goes first: one task sends both in order.
  cs->spawn("mesaj gonderilirken beklenmeyen hata",
            [cs, ctx, ev = std::move(ev), st = std::move(st)]() -> asio::awaitable<void> {
              (void)co_await cs->sendControl(ctx, ev, protocol::TypeDeployEvent);
              (void)co_await cs->sendControl(ctx, st, protocol::TypeDeployStatus);
            });
}

}  // namespace agent::core
