#include "dockerapi/errors.hpp"

#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <charconv>
#include <string>

#include "base/json.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"

namespace dockerapi {

const base::Error ErrNotExist = base::Error::named("no such file or directory");
const base::Error ErrConnRefused = base::Error::named("connection refused");
const base::Error ErrPermission = base::Error::named("permission denied");

namespace {

// The identity every APIError shares; its own text is never shown.
const base::Error& apiErrorKind() {
  static const base::Error kind = base::Error::named("docker api error");
  return kind;
}

constexpr std::string_view kPrefix = "docker: ";
constexpr std::string_view kStatusOpen = " (HTTP ";

const RE2& mismatchPattern() {
  static const RE2 pattern("(?i)(maximum|minimum) supported API version is (\\d+\\.\\d+)");
  return pattern;
}

}  // namespace

base::Error APIError::toError() const {
  return base::Error::ofKind(apiErrorKind(), base::sprintf("docker: %s (HTTP %d)", Message, Status));
}

// The text is ours, made by toError: the status is the number after the last
// " (HTTP ", whatever the message holds.
std::optional<APIError> APIError::find(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->isSelf(apiErrorKind())) continue;
    const std::string& text = e->text();
    const auto open = text.rfind(kStatusOpen);
    if (open == std::string::npos || open < kPrefix.size()) return std::nullopt;
    APIError out;
    const char* first = text.data() + open + kStatusOpen.size();
    std::from_chars(first, text.data() + text.size(), out.Status);
    out.Message = text.substr(kPrefix.size(), open - kPrefix.size());
    return out;
  }
  return std::nullopt;
}

std::string errorMessage(std::string_view body) {
  if (auto parsed = base::json::parse(body); parsed && parsed->is_object()) {
    if (const auto* message = parsed->as_object().if_contains("message");
        message != nullptr && message->is_string() && !message->as_string().empty()) {
      return std::string(message->as_string());
    }
  }
  return std::string(base::trimSpace(body));
}

std::optional<std::string> versionMismatch(const base::Error& err) {
  const auto api = APIError::find(err);
  if (!api || api->Status != 400) return std::nullopt;
  std::string version;
  if (!RE2::PartialMatch(api->Message, mismatchPattern(), nullptr, &version)) return std::nullopt;
  return version;
}

int compareVersion(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& rest) -> std::int64_t {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    return ec == std::errc() && end == part.data() + part.size() ? n : 0;
  };
  while (!a.empty() || !b.empty()) {
    const auto x = next(a);
    const auto y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace dockerapi
