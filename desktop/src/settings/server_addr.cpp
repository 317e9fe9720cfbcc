#include "desktop/server_addr.hpp"

#include <re2/re2.h>

#include <charconv>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "settings/settings_text.hpp"

namespace desktop {
namespace {

// A host name or address with an optional port. RE2 answers in time linear in
// the input, so an address typed or pasted by anyone costs little to refuse.
const RE2& hostPortPattern() {
  static const RE2 pattern("^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?(?::[0-9]{1,5})?$");
  return pattern;
}

void cutPrefix(std::string_view& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

base::Error badServer() { return base::Error(detail::settingsText("adv.badServer")); }

}  // namespace

base::Result<std::string> validateServerAddr(std::string_view text) {
  std::string_view addr = base::trimSpace(text);
  cutPrefix(addr, "https://");
  cutPrefix(addr, "wss://");
  if (addr.ends_with('/')) addr.remove_suffix(1);
  if (addr.empty() || addr == "localhost:8443") return std::string(config::DefaultServerAddr);

  if (!RE2::FullMatch(re2::StringPiece(addr.data(), addr.size()), hostPortPattern())) return base::fail(badServer());
  if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = addr.substr(colon + 1);
    unsigned port = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), port);  // the pattern allows 1-5 digits only
    if (port < 1 || port > 65535) return base::fail(badServer());
  }
  return std::string(addr);
}

}  // namespace desktop
