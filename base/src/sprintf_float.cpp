// Float to text the way Go's strconv writes it. std::to_chars supplies the
// correctly rounded (or shortest) decimal digits; the layout around them,
// which differs from C's printf for %g, %b and %x, follows Go.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include "sprintf_text.hpp"

namespace base::textfmt {
namespace {

// Decimal digits d[0..nd) with the decimal point before digit dp:
// value = 0.d[0]d[1]... * 10^dp. Zero has nd == 0.
struct Digits {
  std::string d;
  int dp = 0;
};

// Parses to_chars' scientific output ("-1.2345e+06") into digits.
Digits digitsFromScientific(const char* first, const char* last) {
  Digits out;
  const char* p = first;
  if (p != last && *p == '-') ++p;
  for (; p != last && *p != 'e'; ++p) {
    if (*p != '.') out.d += *p;
  }
  int exp = 0;
  if (p != last) std::from_chars(p + (p[1] == '+' ? 2 : 1), last, exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) {
    out.dp = 0;
  } else {
    out.dp = exp + 1;
  }
  return out;
}

// Scientific digits of v, shortest when prec < 0, else prec+1 significant digits.
Digits decimalDigits(double v, int prec, int bitSize) {
  v = std::fabs(v);
  std::string buf(static_cast<std::size_t>(std::max(prec, 0)) + 40, '\0');
  char* first = buf.data();
  char* last = first + buf.size();
  std::to_chars_result res{};
  if (prec < 0) {
    res = bitSize == 32 ? std::to_chars(first, last, static_cast<float>(v), std::chars_format::scientific)
                        : std::to_chars(first, last, v, std::chars_format::scientific);
  } else {
    res = std::to_chars(first, last, v, std::chars_format::scientific, prec);
  }
  if (res.ec != std::errc()) return {};
  return digitsFromScientific(first, res.ptr);
}

void appendExponent(std::string& out, int exp, int minDigits) {
  out += exp < 0 ? '-' : '+';
  const std::string digits = std::to_string(exp < 0 ? -exp : exp);
  if (static_cast<int>(digits.size()) < minDigits) out.append(minDigits - digits.size(), '0');
  out += digits;
}

// %e: d.ddddde±dd
void formatE(std::string& out, const Digits& d, int prec, char fmt) {
  const int nd = static_cast<int>(d.d.size());
  out += nd == 0 ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, 1, m - 1);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  appendExponent(out, nd == 0 ? 0 : d.dp - 1, 2);
}

// %f: ddddd.ddddd
void formatF(std::string& out, const Digits& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    out.append(d.d, 0, m);
    out.append(d.dp - m, '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[j] : '0';
    }
  }
}

// %g: %e for large or small exponents, %f otherwise; no trailing zeros.
void formatG(std::string& out, const Digits& d, int prec, bool shortest, char fmt) {
  const int nd = static_cast<int>(d.d.size());
  int eprec = prec;
  if (eprec > nd && nd >= d.dp) eprec = nd;
  // Shortest output decides with a precision of 6 like %g in C.
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    formatE(out, d, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
    return;
  }
  if (prec > d.dp) prec = nd;
  formatF(out, d, std::max(prec - d.dp, 0));
}

struct Bits {
  bool neg;
  std::uint64_t mant;
  int exp;
  int mantBits;
};

// Mantissa with its implicit bit and the unbiased exponent.
Bits decompose(double v, int bitSize) {
  if (bitSize == 32) {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
    int exp = static_cast<int>((bits >> 23) & 0xFF);
    std::uint64_t mant = bits & ((1u << 23) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= std::uint64_t{1} << 23;
    }
    return {(bits >> 31) != 0, mant, exp - 127, 23};
  }
  const auto bits = std::bit_cast<std::uint64_t>(v);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0) {
    ++exp;
  } else {
    mant |= std::uint64_t{1} << 52;
  }
  return {(bits >> 63) != 0, mant, exp - 1023, 52};
}

// %b: ddddp±dd, the integer mantissa and the binary exponent.
void formatB(std::string& out, const Bits& b) {
  if (b.neg) out += '-';
  out += std::to_string(b.mant);
  out += 'p';
  const int exp = b.exp - b.mantBits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// %x: 0x1.hhhhp±dd with the leading digit 1 (0 only for zero).
void formatX(std::string& out, Bits b, int prec, char fmt) {
  std::uint64_t mant = b.mant;
  int exp = b.exp;
  if (mant == 0) exp = 0;
  mant <<= 60 - b.mantBits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (b.neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  appendExponent(out, exp, 2);
}

}  // namespace

void appendFloat(std::string& out, double v, char fmt, int prec, int bitSize) {
  if (bitSize == 32) v = static_cast<float>(v);
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    const Bits b = decompose(v, bitSize);
    if (fmt == 'b') {
      formatB(out, b);
    } else {
      formatX(out, b, prec, fmt);
    }
    return;
  }
  if (std::signbit(v)) out += '-';
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      const Digits d = decimalDigits(v, prec, bitSize);
      formatE(out, d, shortest ? std::max(static_cast<int>(d.d.size()) - 1, 0) : prec, fmt);
      return;
    }
    case 'f': {
      if (shortest) {
        const Digits d = decimalDigits(v, -1, bitSize);
        formatF(out, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
        return;
      }
      // The rounding position depends on the magnitude, so let to_chars place it.
      std::string buf(static_cast<std::size_t>(prec) + 330, '\0');
      const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::fixed, prec);
      if (res.ec == std::errc()) out.append(buf.data(), res.ptr);
      return;
    }
    case 'g':
    case 'G': {
      if (shortest) {
        const Digits d = decimalDigits(v, -1, bitSize);
        formatG(out, d, static_cast<int>(d.d.size()), true, fmt);
        return;
      }
      if (prec == 0) prec = 1;
      formatG(out, decimalDigits(v, prec - 1, bitSize), prec, false, fmt);
      return;
    }
    default:
      // Callers only pass the formats above; Go writes a bare '%' and the format letter.
      out += '%';
      out += fmt;
      return;
  }
}

}  // namespace base::textfmt
