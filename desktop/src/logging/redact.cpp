#include "logging/redact.hpp"

#include <array>

namespace desktop {
namespace {

constexpr std::array<std::string_view, 3> kTokenPrefixes{"qrn_live_", "tlmx_live_", "quarno_live_"};
constexpr std::string_view kMask = "[token]";

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every match of `prefix` and the token characters after it becomes kMask.
// The text is read once, left to right. That equals replacing the first
// match again and again: a replacement starts with "[" and ends with "]",
// which no prefix holds, so no new match can reach into it.
std::string redactPrefix(std::string_view s, std::string_view prefix) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = s.find(prefix); at != std::string_view::npos; at = s.find(prefix, from)) {
    std::size_t end = at + prefix.size();
    while (end < s.size() && isTokenChar(s[end])) ++end;
    out.append(s.substr(from, at - from));
    out.append(kMask);
    from = end;
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace

std::string redactSecrets(std::string_view s) {
  std::string out(s);
  for (const std::string_view prefix : kTokenPrefixes) out = redactPrefix(out, prefix);
  return out;
}

}  // namespace desktop
