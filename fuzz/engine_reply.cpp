// An engine's error reply as outside bytes: its message, the error made of
// it and found again through wrapping, and the version-mismatch reading of
// it. The first byte picks the status; the rest is the body.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "dockerapi/client.hpp"
#include "fuzz_target.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  static constexpr int kStatuses[] = {400, 401, 403, 404, 409, 500};
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (body.size() > dockerapi::kErrorBodyLimit) body = body.substr(0, dockerapi::kErrorBodyLimit);

  const std::string message = dockerapi::errorMessage(body);
  const auto err = base::errorf("wrapped: %w", dockerapi::APIError{status, message}.toError());
  const auto found = dockerapi::APIError::find(err);
  if (!found || found->Status != status || found->Message != message) std::abort();

  const auto version = dockerapi::versionMismatch(err);
  if (version) {
    if (status != 400) std::abort();
    const auto dot = version->find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == version->size()) std::abort();
    if (base::toLowerASCII(message).find("supported api version is " + *version) == std::string::npos) std::abort();
    // A version the engine names orders consistently against the client's bounds.
    const int up = dockerapi::compareVersion(*version, dockerapi::kMaxAPIVersion);
    if (up != -dockerapi::compareVersion(dockerapi::kMaxAPIVersion, *version)) std::abort();
  }

  // Any two texts order consistently.
  const auto cut = body.find('\n');
  const std::string_view a = body.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : body.substr(cut + 1);
  if (dockerapi::compareVersion(a, b) != -dockerapi::compareVersion(b, a)) std::abort();
  if (dockerapi::compareVersion(a, a) != 0) std::abort();
}
