#include "upgrade_check.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/strings.hpp"

namespace service {
namespace {

// Compares in time that depends only on the lengths, so a probe learns nothing
// about the token from how long a refusal takes.
bool tokenMatches(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

}  // namespace

std::string UpgradeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::equalFoldASCII(k, name)) return v;
  return {};
}

bool UpgradeRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return base::equalFoldASCII(h.first, name); });
}

int upgradeStatus(const UpgradeRequest& request, bool isWebSocketUpgrade, const UpgradePolicy& policy) {
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  if (path != kLinkPath) return 404;
  if (policy.forcedStatus != 0) return policy.forcedStatus;
  if (!isWebSocketUpgrade) return 400;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string auth = request.header("Authorization");
  if (auth.size() < kBearer.size() || !base::equalFoldASCII(auth.substr(0, kBearer.size()), kBearer) ||
      policy.token.empty() || !tokenMatches(std::string_view(auth).substr(kBearer.size()), policy.token))
    return 401;
  const std::string version = request.header(kClientVersionHeader);
  if (!request.hasHeader(kClientVersionHeader) ||
      std::find(policy.acceptedVersions.begin(), policy.acceptedVersions.end(), version) ==
          policy.acceptedVersions.end())
    return 426;
  return 101;
}

std::string_view refusalText(int status) {
  switch (status) {
    case 400: return "websocket upgrade required\n";
    case 401: return "invalid token\n";
    case 404: return "not found\n";
    case 409: return "already connected\n";
    case 426: return "client version not supported\n";
    case 429: return "too many connection attempts\n";
    case 503: return "service unavailable\n";
    default: return "refused\n";
  }
}

}  // namespace service
