#include "desktop/config.hpp"

#include "settings/settings_text.hpp"

namespace desktop {

std::string ConfigNotice::Message() const {
  if (Kind == "corrupt") return detail::settingsText("cfg.corrupt", Backup);
  if (Kind == "decrypt") return detail::settingsText("cfg.decrypt", Backup);
  return detail::settingsText("cfg.readFail", Detail);
}

}  // namespace desktop
