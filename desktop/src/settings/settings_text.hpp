#pragma once
// The one place the settings code looks up its user-facing texts, by
// catalogue key in the current language ("cfg.corrupt", "adv.badServer", ...).
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "catalogue/catalogue.hpp"

namespace desktop::detail {

template <class... A>
std::string settingsText(std::string_view key, const A&... args) {
  return tm(key, args...);
}

// The text of `key`, a colon, a blank and the cause: the form of the settings' folder and write errors.
inline base::Error settingsError(std::string_view key, const base::Error& cause) {
  return base::Error(settingsText(key) + ": " + cause.text(), cause);
}

}  // namespace desktop::detail
