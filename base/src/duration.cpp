#include "base/duration.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Writes backwards from the end of a fixed buffer, like the text is built
// from the smallest unit up.
class BackWriter {
 public:
  void put(char c) { buf_[--pos_] = c; }
  void put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) put(*it);
  }
  void putInt(std::uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // The fraction v / 10^prec without trailing zeros (and without the point
  // when it is zero); returns the integer part.
  std::uint64_t putFraction(std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  }
  std::string text() const { return std::string(buf_.data() + pos_, buf_.size() - pos_); }

 private:
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf_{};
  std::size_t pos_ = buf_.size();
};

// Go's time package quotes the input of its errors with its own rule: every
// byte outside printable ASCII becomes \xNN.
std::string quoteForTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error invalidDuration(std::string_view orig) { return Error("time: invalid duration " + quoteForTime(orig)); }

std::uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading [0-9]*; false when the value passes 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kSignBit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kSignBit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* after a point; digits past 63 bits of precision are skipped.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kSignBit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kSignBit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::string formatDuration(Duration d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Two's complement negation in unsigned arithmetic also covers the minimum.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = ~u + 1;

  BackWriter w;
  if (u < kSecond) {
    // Below one second the unit shrinks so that a whole number leads ("1.5ms").
    w.put('s');
    int prec = 0;
    if (u == 0) {
      w.put('0');
      return w.text();
    }
    if (u < kMicrosecond) {
      w.put('n');
    } else if (u < kMillisecond) {
      prec = 3;
      w.put("\u00b5");
    } else {
      prec = 6;
      w.put('m');
    }
    u = w.putFraction(u, prec);
    w.putInt(u);
  } else {
    w.put('s');
    u = w.putFraction(u, 9);
    w.putInt(u % 60);
    u /= 60;
    if (u > 0) {
      w.put('m');
      w.putInt(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        w.put('h');
        w.putInt(u);
      }
    }
  }
  if (neg) w.put('-');
  return w.text();
}

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  std::uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalidDuration(orig));

  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalidDuration(orig));

    std::uint64_t v = 0;
    const std::size_t before = s.size();
    if (!leadingInt(s, v)) return fail(invalidDuration(orig));
    const bool pre = s.size() != before;

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t fracBefore = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != fracBefore;
    }
    if (!pre && !post) return fail(invalidDuration(orig));

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return fail(Error("time: missing unit in duration " + quoteForTime(orig)));
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = unitValue(unitText);
    if (unit == 0) {
      return fail(Error("time: unknown unit " + quoteForTime(unitText) + " in duration " + quoteForTime(orig)));
    }
    if (v > kSignBit / unit) return fail(invalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kSignBit) return fail(invalidDuration(orig));
    }
    // Checked before adding: two terms near 2^63 would wrap around to a small sum.
    if (v > kSignBit - total) return fail(invalidDuration(orig));
    total += v;
  }
  if (neg) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kSignBit - 1) return fail(invalidDuration(orig));
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace base
