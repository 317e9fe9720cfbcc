// UTF-8 and quoting exactly as Go does them, so that %q and %c print the same
// bytes as the service's own texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sprintf.hpp"
#include "sprintf_text.hpp"

namespace base::textfmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool isContinuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    appendRune(out, r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && isPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < U' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  const bool shortForm = r < 0x10000;
  out += shortForm ? "\\u" : "\\U";
  for (int shift = shortForm ? 12 : 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kRuneError, 1};
  std::size_t width = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < width) {
    // A truncated sequence still consumes one byte only.
    return bad;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (!isContinuation(b1, lo, hi)) return bad;
  char32_t r = 0;
  if (width == 2) {
    r = (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
    return {r, 2};
  }
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (!isContinuation(b2)) return bad;
  if (width == 3) {
    r = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return {r, 3};
  }
  const auto b3 = static_cast<unsigned char>(s[3]);
  if (!isContinuation(b3)) return bad;
  r = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) | (b3 & 0x3F);
  return {r, 4};
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += decodeRune(s.substr(i)).width;
    }
  }
  return n;
}

void appendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void appendQuoted(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out.reserve(out.size() + s.size() + 2);
  out += quote;
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    DecodedRune d{c, 1};
    if (c >= 0x80) d = decodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      appendHexByte(out, c);
    } else {
      appendEscapedRune(out, d.rune, quote, asciiOnly);
    }
    s.remove_prefix(d.width);
  }
  out += quote;
}

void appendQuotedRune(std::string& out, char32_t r, bool asciiOnly) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  out += '\'';
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
}

bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;  // an invisible byte-order mark
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < U' ' && d.rune != U'\t') || d.rune == U'`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace base::textfmt

namespace base {

std::string quote(std::string_view s) {
  std::string out;
  textfmt::appendQuoted(out, s, '"', false);
  return out;
}

}  // namespace base
