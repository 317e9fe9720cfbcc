#pragma once
#include <string>

namespace desktop {

// The user's cache directory by the XDG rules: $XDG_CACHE_HOME when it is an
// absolute path (a relative one is ignored), else $HOME/.cache; empty when
// neither is known.
std::string userCacheDir();

// Where the desktop keeps its log files: "Quarno/logs" under the user's cache
// directory, or under $TMPDIR (else "/tmp") when there is none.
std::string logDir();

}  // namespace desktop
