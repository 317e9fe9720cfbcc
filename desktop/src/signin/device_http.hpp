#pragma once
// The sign-in client: one HTTPS POST of a JSON body, answered with the
// response body whatever its status. It trusts the system's roots only
// (OpenSSL's default verify paths, so SSL_CERT_FILE in tests), checks the
// host name, sends SNI, follows no redirect and reads at most `bodyMax` bytes.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace desktop {

struct DeviceHTTPLimits {
  std::chrono::milliseconds dial{10'000};
  std::chrono::milliseconds tls{10'000};
  std::chrono::milliseconds headers{30'000};  // once the request is written
  std::chrono::milliseconds request{30'000};  // the whole exchange
  std::size_t bodyMax = 1 << 20;
};

// An answer larger than DeviceHTTPLimits::bodyMax (compare with `is`).
extern const base::Error errAnswerTooLarge;

// Blocking; `ctx` ends it early. `url` is "https://host[:port]/path".
base::Result<std::string> postJSON(const base::Context& ctx, std::string_view url, std::string body,
                                   const DeviceHTTPLimits& limits);

}  // namespace desktop
