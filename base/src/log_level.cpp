#include <charconv>
#include <cstdint>
#include <limits>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace base {

std::string formatLevel(Level level) {
  const int v = static_cast<int>(level);
  const char* name = "ERROR";
  int base = static_cast<int>(Level::Error);
  if (v < static_cast<int>(Level::Info)) {
    name = "DEBUG";
    base = static_cast<int>(Level::Debug);
  } else if (v < static_cast<int>(Level::Warn)) {
    name = "INFO";
    base = static_cast<int>(Level::Info);
  } else if (v < static_cast<int>(Level::Error)) {
    name = "WARN";
    base = static_cast<int>(Level::Warn);
  }
  std::string out = name;
  // In 64 bits: the distance below DEBUG can exceed an int.
  const std::int64_t offset = static_cast<std::int64_t>(v) - base;
  if (offset > 0) out += '+';
  if (offset != 0) out += std::to_string(offset);
  return out;
}

Result<Level> parseLevel(std::string_view text) {
  const auto bad = [&] { return fail(errorf("gecersiz log seviyesi %q", text)); };
  std::string_view name = text;
  std::int64_t offset = 0;
  if (const auto sign = text.find_first_of("+-"); sign != std::string_view::npos) {
    name = text.substr(0, sign);
    // Like a decimal integer with a mandatory sign: "+2", "-1", "+02".
    std::string_view digits = text.substr(sign + 1);
    if (digits.empty()) return bad();
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-' || digits.front() == '+') {
      return bad();
    }
    if (text[sign] == '-') offset = -offset;
  }
  std::int64_t base;
  const std::string upper = toUpperASCII(name);
  if (upper == "DEBUG") {
    base = static_cast<int>(Level::Debug);
  } else if (upper == "INFO") {
    base = static_cast<int>(Level::Info);
  } else if (upper == "WARN") {
    base = static_cast<int>(Level::Warn);
  } else if (upper == "ERROR") {
    base = static_cast<int>(Level::Error);
  } else {
    return bad();
  }
  const std::int64_t v = base + offset;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return bad();
  return static_cast<Level>(static_cast<int>(v));
}

}  // namespace base
