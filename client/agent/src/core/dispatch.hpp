#pragma once
// The read loop's dispatch of one message: text messages by type, binary
// frames by kind, with the local permission gates and the refusal replies.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "core/client_session.hpp"
#include "core/seam_managers.hpp"
#include "protocol/link.hpp"
#include "settings/settings_state.hpp"
#include "terminal/terminal_manager.hpp"
#include "wgnet/node.hpp"

namespace agent::core {

// Everything a handler may touch: the connection's objects and contexts.
struct connState {
  base::Context connCtx;
  base::Context runCtx;
  std::shared_ptr<clientSession> cs;
  std::shared_ptr<terminal::terminalManager> terminal;
  std::shared_ptr<screenManager> screen;
  std::shared_ptr<fileManager> fm;
  // The link's private-network node and its context; none without the network.
  std::shared_ptr<wgnet::Node> netNode;
  base::Context netCtx;
  bool appManager = false;  // deployment runs on this agent
  bool noClipboard = false;
  settingsState settings;
  base::Logger log;
  const Timings* timings = nullptr;
  std::function<void()> statusRefresh;
  std::function<void(const protocol::ConfigUpdate&)> configUpdate;
  // Starts an update check on Run's context, outliving the link.
  std::function<void(std::string reason)> updateCheck;
  // Takes a new host metrics sample (may return null).
  std::function<std::unique_ptr<protocol::Metrics>()> collect;
};

// Set when the message ends the read loop; `result` is the loop's result.
struct loopEnd {
  std::optional<base::Error> result;
};

boost::asio::awaitable<std::optional<loopEnd>> dispatchText(connState& c, std::string_view msg);
void dispatchFrame(connState& c, base::ByteView data);

}  // namespace agent::core
