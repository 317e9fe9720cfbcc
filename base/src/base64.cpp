#include "base/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

Error corruptInput(std::size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// One quantum of up to four symbols starting at `si`, with Go's handling of
// newlines, padding and truncation (including its error offsets). Returns the
// number of bytes written to `dst`; `si` moves past what was consumed; `done`
// is set once padding ended the input.
Result<std::size_t> decodeQuantum(std::string_view src, std::size_t& si, std::uint8_t* dst, bool strict,
                                  bool& done) {
  std::uint8_t dbuf[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  std::size_t j = 0;
  while (j < 4) {
    if (si == src.size()) {
      if (j == 0) return std::size_t{0};
      return fail(corruptInput(si - j));
    }
    const char in = src[si++];
    const std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      dbuf[j++] = v;
      continue;
    }
    if (isNewline(in)) continue;
    if (in != '=') return fail(corruptInput(si - 1));
    // Padding: only after two or three symbols.
    if (j < 2) return fail(corruptInput(si - 1));
    if (j == 2) {
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si == src.size()) return fail(corruptInput(src.size()));
      if (src[si] != '=') return fail(corruptInput(si - 1));
      ++si;
    }
    while (si < src.size() && isNewline(src[si])) ++si;
    if (si < src.size()) return fail(corruptInput(si));
    dlen = j;
    done = true;
    break;
  }
  const std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                            std::uint32_t{dbuf[2]} << 6 | std::uint32_t{dbuf[3]};
  const std::uint8_t b0 = static_cast<std::uint8_t>(val >> 16);
  const std::uint8_t b1 = static_cast<std::uint8_t>(val >> 8);
  const std::uint8_t b2 = static_cast<std::uint8_t>(val);
  switch (dlen) {
    case 4:
      dst[2] = b2;
      dst[1] = b1;
      dst[0] = b0;
      break;
    case 3:
      if (strict && b2 != 0) return fail(corruptInput(si - 1));
      dst[1] = b1;
      dst[0] = b0;
      break;
    case 2:
      if (strict && (b1 != 0 || b2 != 0)) return fail(corruptInput(si - 2));
      dst[0] = b0;
      break;
  }
  return dlen - 1;
}

Result<Bytes> decode(std::string_view src, bool strict) {
  Bytes out(src.size() / 4 * 3 + 3);
  std::uint8_t* dst = out.data();
  std::size_t n = 0;
  std::size_t si = 0;
  while (si < src.size()) {
    // Fast path: four plain symbols in a row.
    if (src.size() - si >= 4) {
      const std::uint8_t a = kDecode[static_cast<unsigned char>(src[si])];
      const std::uint8_t b = kDecode[static_cast<unsigned char>(src[si + 1])];
      const std::uint8_t c = kDecode[static_cast<unsigned char>(src[si + 2])];
      const std::uint8_t d = kDecode[static_cast<unsigned char>(src[si + 3])];
      // Valid symbols are below 64, so bit 7 marks any special byte.
      if (((a | b | c | d) & 0x80) == 0) {
        const std::uint32_t val = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
        dst[n] = static_cast<std::uint8_t>(val >> 16);
        dst[n + 1] = static_cast<std::uint8_t>(val >> 8);
        dst[n + 2] = static_cast<std::uint8_t>(val);
        n += 3;
        si += 4;
        continue;
      }
    }
    bool done = false;
    auto got = decodeQuantum(src, si, dst + n, strict, done);
    if (!got) return fail(std::move(got.error()));
    n += *got;
    if (done) break;
  }
  out.resize(n);
  return out;
}

}  // namespace

void appendBase64(std::string& out, ByteView data) {
  const std::size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  const std::uint8_t* s = data.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8 | s[i + 2];
    *p++ = kAlphabet[v >> 18 & 0x3f];
    *p++ = kAlphabet[v >> 12 & 0x3f];
    *p++ = kAlphabet[v >> 6 & 0x3f];
    *p++ = kAlphabet[v & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{s[i]} << 16;
  if (rest == 2) v |= std::uint32_t{s[i + 1]} << 8;
  *p++ = kAlphabet[v >> 18 & 0x3f];
  *p++ = kAlphabet[v >> 12 & 0x3f];
  *p++ = rest == 2 ? kAlphabet[v >> 6 & 0x3f] : '=';
  *p = '=';
}

std::string encodeBase64(ByteView data) {
  std::string out;
  appendBase64(out, data);
  return out;
}

Result<Bytes> decodeBase64(std::string_view text) { return decode(text, false); }

Result<Bytes> decodeBase64Strict(std::string_view text) { return decode(text, true); }

}  // namespace base
