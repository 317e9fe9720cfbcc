#pragma once
// The backend of one network action: the desktop's own agent while it is
// connected or trying to be, else an installed agent found on the local
// control socket. Chosen anew for every action, never kept.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "localctl/net_controller.hpp"
#include "localctl/net_records.hpp"
#include "protocol/net_share.hpp"

namespace desktop {

struct netBackend {
  std::shared_ptr<localctl::NetController> ctl;
  std::string mode;      // "embedded" or "service"
  bool service = false;  // the system service's socket
  // The shares offered to this device; only the embedded agent knows them.
  std::function<base::Result<std::vector<protocol::NetShareIn>>()> listIn;
  std::function<base::Result<std::vector<localctl::PathInfo>>()> paths;
};

// A backend, or why there is none: "connect" (no agent runs), "denied" or
// "error", with the failure's text as detail.
struct netChoice {
  std::optional<netBackend> backend;
  std::string reason;
  std::string detail;
};

}  // namespace desktop
