#include "text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace config::detail {
namespace {

// One UTF-8 sequence at s[i]: its code point and length, or the byte itself
// with length 1 and ok=false when it is not valid UTF-8.
struct Rune {
  std::uint32_t cp;
  std::size_t len;
  bool ok;
};

Rune runeAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t n = 0;
  std::uint32_t cp = 0, min = 0;
  if (c >= 0xC2 && c < 0xE0) n = 2, cp = c & 0x1Fu, min = 0x80;
  else if (c >= 0xE0 && c < 0xF0) n = 3, cp = c & 0x0Fu, min = 0x800;
  else if (c >= 0xF0 && c < 0xF5) n = 4, cp = c & 0x07u, min = 0x10000;
  else return {c, 1, false};
  if (i + n > s.size()) return {c, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return {c, 1, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {c, 1, false};
  return {cp, n, true};
}

// Case mapping of the C.UTF-8 locale, whatever locale the process runs in.
locale_t unicodeCType() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool sameRuneFolded(std::uint32_t a, std::uint32_t b) {
  if (a == b) return true;
  const locale_t loc = unicodeCType();
  if (loc == static_cast<locale_t>(nullptr)) {
    auto lower = [](std::uint32_t r) { return r >= 'A' && r <= 'Z' ? r + 32 : r; };
    return lower(a) == lower(b);
  }
  const auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  return ::towlower_l(wa, loc) == ::towlower_l(wb, loc) || ::towupper_l(wa, loc) == ::towupper_l(wb, loc);
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = runeAt(a, i), rb = runeAt(b, j);
    if (ra.ok != rb.ok) return false;
    if (ra.ok ? !sameRuneFolded(ra.cp, rb.cp) : ra.cp != rb.cp) return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

}  // namespace config::detail
