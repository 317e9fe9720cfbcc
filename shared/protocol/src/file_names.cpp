#include "protocol/file_names.hpp"

#include <cstdint>

#include "base/strings.hpp"
#include "protocol/validation.hpp"

namespace protocol {

const base::Error errInvalidFileName = base::Error::named("gecersiz dosya adi");

namespace {

constexpr std::size_t maxExistingNameBytes = 800;
constexpr std::size_t maxNewNameBytes = 200;
constexpr std::size_t maxKeptExtensionBytes = 16;

// Decodes the UTF-8 sequence at `s[i]` the way Go's decoder accepts it
// (shortest form, no surrogates, at most U+10FFFF); 0 bytes when invalid.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& rune) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, rune = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, rune = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

std::string_view trimRight(std::string_view s, std::string_view chars) {
  const auto end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string_view trimLeft(std::string_view s, std::string_view chars) {
  const auto start = s.find_first_not_of(chars);
  return start == std::string_view::npos ? std::string_view{} : s.substr(start);
}

bool isDotName(std::string_view s) { return s.empty() || s == "." || s == ".."; }

// Where the extension starts: the last dot, unless it is the first character.
std::size_t extensionStart(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// The longest prefix of `s` (valid UTF-8) of at most `limit` bytes that ends on a character boundary.
std::string_view cutToBoundary(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<std::uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

base::Result<void> checkPlainName(std::string_view name) {
  if (isDotName(name)) return base::fail(errInvalidFileName);
  for (std::size_t i = 0; i < name.size();) {
    char32_t r = 0;
    const auto n = decodeRune(name, i, r);
    if (n == 0 || r == '/' || r == '\\' || isControl(r)) return base::fail(errInvalidFileName);
    i += n;
  }
  return {};
}

base::Result<void> ValidExistingFileName(std::string_view name) {
  if (auto ok = checkPlainName(name); !ok) return ok;
  if (name.size() > maxExistingNameBytes) return base::fail(errInvalidFileName);
  return {};
}

bool reservedWindowsBase(std::string_view base) {
  const auto upper = base::toUpperASCII(trimRight(base, " ."));
  if (ReservedDeviceNames().contains(upper)) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

namespace {
void guardReservedBase(std::string& name) {
  if (reservedWindowsBase(std::string_view(name).substr(0, name.find('.')))) name.insert(0, "_");
}
}  // namespace

base::Result<std::string> SanitizeFileName(std::string_view name) {
  if (auto ok = checkPlainName(name); !ok) return base::fail(ok.error());
  std::string replaced;
  replaced.reserve(name.size());
  for (const char c : name) {
    const bool windowsForbidden = c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
    replaced.push_back(windowsForbidden ? '_' : c);
  }
  std::string clean(trimLeft(trimRight(replaced, " ."), " "));
  if (isDotName(clean)) return base::fail(errInvalidFileName);
  guardReservedBase(clean);
  if (clean.size() <= maxNewNameBytes) return clean;

  std::string_view all(clean);
  auto extAt = extensionStart(all);
  if (all.size() - extAt > maxKeptExtensionBytes) extAt = all.size();
  const auto ext = all.substr(extAt);
  const auto rest = trimRight(cutToBoundary(all.substr(0, extAt), maxNewNameBytes - ext.size()), " .");
  if (rest.empty()) return base::fail(errInvalidFileName);
  // The cut can bare a device name ("COM1", spaces, "x" cut to "COM1").
  std::string cut = std::string(rest) + std::string(ext);
  guardReservedBase(cut);
  return cut;
}

std::string UniqueFileName(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  const auto extAt = extensionStart(name);
  return std::string(name.substr(0, extAt)) + " (" + std::to_string(n) + ")" + std::string(name.substr(extAt));
}

}  // namespace protocol
