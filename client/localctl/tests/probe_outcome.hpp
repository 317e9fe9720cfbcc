#pragma once
// What localctl_probe prints for a call or a search: one JSON line.
#include <string>

#include "base/json.hpp"

namespace localctl::testing {

struct ProbeOutcome {
  bool Found = false;
  std::string Error;
  bool Denied = false;  // the error is ErrDenied
};
QN_JSON(ProbeOutcome, (Found, "found"), (Error, "error"), (Denied, "denied"))

}  // namespace localctl::testing
