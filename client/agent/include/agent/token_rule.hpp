#pragma once
// The one rule every token must pass before it can reach the link: it goes
// into a header, so no control character and no DEL. Hosts apply it where a
// token enters (typed, fetched or read from another program's file).
#include <string_view>

#include "base/error.hpp"

namespace agent {

base::Result<void> checkToken(std::string_view token);

}  // namespace agent
