#pragma once
// The script that publishes window.quarnoHost in the page before the page's
// own scripts run (as a user script, so the page's content-security policy,
// which allows no inline script, does not apply to it).
#include <string_view>

namespace shell {

// The name of the script message handler the host script posts to.
inline constexpr std::string_view kMessageHandler = "quarno";
// The page function the shell calls with a batch of events: one string, the
// JSON array of [name, payload] pairs, each payload JSON text ("" for none).
inline constexpr std::string_view kDeliverCall = "return window.__qnDeliver(batch);";

std::string_view hostScript();

}  // namespace shell
