#pragma once
// Checks of the advanced connection settings. Their errors carry the message
// for the user, in the current language, as their text.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace desktop {

// A host with an optional port (1-65535), after dropping white space around
// it, one leading "https://", then one leading "wss://" and one trailing "/".
// Empty and the old local default give the default address. Time linear in the
// input's length whatever it holds.
base::Result<std::string> validateServerAddr(std::string_view text);

// An empty path is valid (it clears the setting); otherwise the file must hold
// at least one PEM certificate.
base::Result<void> validateCAPath(std::string_view text);

}  // namespace desktop
