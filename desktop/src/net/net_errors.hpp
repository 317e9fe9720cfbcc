#pragma once
// Failures of the network pages as texts for the user, and the tests that
// sort them: a refusal of this user, and a network the connection lacks.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/time.hpp"

namespace desktop {

// The agent's text for "this connection has no private network"; an
// installed agent's answer carries it as text only.
inline constexpr std::string_view kNetUnavailableText = "bu istemcide Quarno Net etkin degil";

// The platform's permission error, or a text that says so ("access is
// denied", "permission denied", "yetkisiz"; any case), or the control
// socket's refusal.
bool isPermissionErr(const std::optional<base::Error>& err);
// True when the error is, wraps or quotes the network-unavailable error.
bool isNetUnavailable(const base::Error& err);
// A failed action's text: an unknown operation, the missing network and a
// refusal get the catalogue's texts; any other error speaks for itself.
std::string netErrText(const base::Error& err);
// Why a share list failed, as the view's reason and detail: "old",
// "denied", "error", then for the missing network "preparing" while the
// embedded agent connected less than `preparing` ago (or not yet), else "nonet".
std::pair<std::string, std::string> netReasonOf(const base::Error& err, bool embedded, base::Time connAt,
                                                base::Time now, std::chrono::nanoseconds preparing);
// Why no backend is there: "denied", "connect", or unreachable with the detail.
std::string netReasonText(std::string_view reason, std::string_view detail);

}  // namespace desktop
