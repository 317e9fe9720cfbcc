#pragma once
// A token for a local run of the stand-in: random, and shaped like the ones
// the hosted service issues, so that sign-in accepts it as it would a real one.
#include <string>

namespace service {

// The current API-token prefix and 48 random hexadecimal digits; empty when
// no random bytes could be had.
std::string newRunToken();

}  // namespace service
