#pragma once
// The prefixes of the API tokens the service issues. Sign-in takes only a
// token that starts with one of them; what follows is the service's business.
#include <array>
#include <string_view>

namespace protocol {

// The first is the one the service issues today; the second an older form it still accepts.
inline constexpr std::array<std::string_view, 2> kApiTokenPrefixes{"qrn_live_", "tlmx_live_"};

inline bool hasApiTokenPrefix(std::string_view token) {
  for (auto p : kApiTokenPrefixes)
    if (token.starts_with(p)) return true;
  return false;
}

}  // namespace protocol
