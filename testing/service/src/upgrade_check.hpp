#pragma once
// The HTTP answer an upgrade request gets, decided from what it carries.
#include <string>
#include <string_view>
#include <vector>

#include "service/service.hpp"

namespace service {

struct UpgradePolicy {
  std::string token;
  std::vector<std::string> acceptedVersions;
  int forcedStatus = 0;  // 0: none
};

// 101 to upgrade, else the refusal: 404 for another path, the forced status,
// 400 for a request that is not a WebSocket upgrade, 401 for a missing or
// wrong bearer token, 426 for a missing or unaccepted client version.
int upgradeStatus(const UpgradeRequest& request, bool isWebSocketUpgrade, const UpgradePolicy& policy);

// A short body text for a refusal.
std::string_view refusalText(int status);

}  // namespace service
