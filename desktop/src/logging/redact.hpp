#pragma once
#include <string>
#include <string_view>

namespace desktop {

// Replaces every API token in `s` by "[token]": a token is one of the
// prefixes "qrn_live_", "tlmx_live_" and "quarno_live_" (taken in this order)
// with the ASCII letters, digits, "-" and "_" that follow it. A prefix alone
// is a token too; the first other character ends it.
std::string redactSecrets(std::string_view s);

}  // namespace desktop
