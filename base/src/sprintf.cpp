// The Go-verb formatter. It follows Go's fmt package rule for rule (flags,
// padding, argument indexes and the exact text of every mismatch marker), so
// that texts taken from the service's catalogues come out as the service
// writes them. One pass over the format, appending to one string.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/sprintf.hpp"
#include "sprintf_text.hpp"

namespace base {

Arg::Arg(std::chrono::nanoseconds d) : kind_(Kind::Int), typeName_("time.Duration"), i_(d.count()), duration_(true) {}

std::string_view Arg::typeName() const {
  switch (kind_) {
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Error: return "*errors.errorString";
    case Kind::Bytes: return "[]uint8";
    case Kind::Nil: return "<nil>";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float: break;
  }
  return typeName_ ? typeName_ : "";
}

namespace {

using textfmt::appendRune;

constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";

// Widths and precisions beyond this are treated as malformed, as Go does.
constexpr std::int64_t kMaxWidth = 1'000'000;

bool tooLarge(std::int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }

struct Flags {
  bool widPresent = false;
  bool precPresent = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // %+v and %#v are formats of their own; their flags must not leak into
  // the sign and prefix handling of the plain + and #.
  bool plusV = false;
  bool sharpV = false;
  int wid = 0;
  int prec = 0;
};

struct ParsedNumber {
  int num = 0;
  bool isNum = false;
  std::size_t next = 0;
};

// Decimal digits at [start, end); a number too large gives isNum false and
// next == end, which ends the verb as malformed.
ParsedNumber parseNumber(std::string_view s, std::size_t start, std::size_t end) {
  if (start >= end) return {0, false, end};
  ParsedNumber r{0, false, start};
  for (; r.next < end && s[r.next] >= '0' && s[r.next] <= '9'; ++r.next) {
    if (tooLarge(r.num)) return {0, false, end};
    r.num = r.num * 10 + (s[r.next] - '0');
    r.isNum = true;
  }
  return r;
}

bool isStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

int floatBits(const Arg& a) { return a.typeName() == "float32" ? 32 : 64; }

class Printer {
 public:
  Printer(std::string& out, bool wrapErrs) : out_(out), wrapErrs_(wrapErrs) {}

  void run(std::string_view format, std::span<const Arg> args);

  // Argument indexes consumed by %w, in format order.
  const std::vector<std::size_t>& wrapped() const { return wrapped_; }

 private:
  // --- padding and the basic conversions (Go's fmt type) ---

  void writePadding(int n) {
    if (n <= 0) return;
    out_.append(static_cast<std::size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
  }

  void pad(std::string_view s) {
    if (!f_.widPresent || f_.wid == 0) {
      out_ += s;
      return;
    }
    const auto count = static_cast<std::int64_t>(textfmt::runeCount(s));
    const int width = count >= f_.wid ? 0 : f_.wid - static_cast<int>(count);
    if (!f_.minus) {
      writePadding(width);
      out_ += s;
    } else {
      out_ += s;
      writePadding(width);
    }
  }

  void padWithoutZero(std::string_view s) {
    const bool oldZero = f_.zero;
    f_.zero = false;
    pad(s);
    f_.zero = oldZero;
  }

  std::string_view truncate(std::string_view s) const {
    if (!f_.precPresent) return s;
    int n = f_.prec;
    for (std::size_t i = 0; i < s.size();) {
      if (--n < 0) return s.substr(0, i);
      i += textfmt::decodeRune(s.substr(i)).width;
    }
    return s;
  }

  void fmtS(std::string_view s) { pad(truncate(s)); }

  void fmtBoolean(bool v) { pad(v ? "true" : "false"); }

  void fmtQ(std::string_view s) {
    s = truncate(s);
    std::string quoted;
    if (f_.sharp && textfmt::canBackquote(s)) {
      quoted.reserve(s.size() + 2);
      quoted.append("`").append(s).append("`");
    } else {
      textfmt::appendQuoted(quoted, s, '"', f_.plus);
    }
    pad(quoted);
  }

  static char32_t runeOf(std::uint64_t c) {
    return c > textfmt::kMaxRune ? textfmt::kRuneError : static_cast<char32_t>(c);
  }

  void fmtC(std::uint64_t c) {
    std::string s;
    appendRune(s, runeOf(c));
    pad(s);
  }

  void fmtQc(std::uint64_t c) {
    std::string s;
    textfmt::appendQuotedRune(s, runeOf(c), f_.plus);
    pad(s);
  }

  // "U+0078", with # also " 'x'" when the rune is printable.
  void fmtUnicode(std::uint64_t u) {
    int prec = 4;
    if (f_.precPresent && f_.prec > 4) prec = f_.prec;
    std::string hex;
    for (std::uint64_t v = u;; v >>= 4) {
      hex += kUpperDigits[v & 0xF];
      if (v < 16) break;
    }
    std::string s = "U+";
    if (static_cast<int>(hex.size()) < prec) s.append(static_cast<std::size_t>(prec) - hex.size(), '0');
    s.append(hex.rbegin(), hex.rend());
    if (f_.sharp && u <= textfmt::kMaxRune && textfmt::isPrint(static_cast<char32_t>(u))) {
      s += " '";
      appendRune(s, static_cast<char32_t>(u));
      s += '\'';
    }
    padWithoutZero(s);
  }

  void fmtInteger(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
    const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    if (negative) u = ~u + 1;

    // Two ways to ask for leading zeros: %.3d and %03d; the precision wins.
    int prec = 0;
    if (f_.precPresent) {
      prec = f_.prec;
      // Precision 0 and value 0 print nothing but the padding.
      if (prec == 0 && u == 0) {
        const bool oldZero = f_.zero;
        f_.zero = false;
        writePadding(f_.wid);
        f_.zero = oldZero;
        return;
      }
    } else if (f_.zero && !f_.minus && f_.widPresent) {
      prec = f_.wid;
      if (negative || f_.plus || f_.space) --prec;  // room for the sign
    }

    // Built back to front, then reversed.
    std::string buf;
    const auto b = static_cast<std::uint64_t>(base);
    do {
      buf += digits[u % b];
      u /= b;
    } while (u > 0);
    if (static_cast<int>(buf.size()) < prec) buf.append(static_cast<std::size_t>(prec) - buf.size(), '0');

    if (f_.sharp) {
      switch (base) {
        case 2: buf += "b0"; break;
        case 8:
          if (buf.back() != '0') buf += '0';
          break;
        case 16:
          buf += digits[16];
          buf += '0';
          break;
        default: break;
      }
    }
    if (verb == 'O') buf += "o0";

    if (negative) {
      buf += '-';
    } else if (f_.plus) {
      buf += '+';
    } else if (f_.space) {
      buf += ' ';
    }
    std::reverse(buf.begin(), buf.end());
    // Zero padding was turned into precision above.
    padWithoutZero(buf);
  }

  // Hexadecimal of the bytes of s, with "% x" and "%#x" spacing and prefixes.
  void fmtSbx(std::string_view s, std::string_view digits) {
    std::size_t length = s.size();
    if (f_.precPresent && static_cast<std::size_t>(f_.prec) < length) length = static_cast<std::size_t>(f_.prec);
    std::size_t width = 2 * length;
    if (width > 0) {
      if (f_.space) {
        if (f_.sharp) width *= 2;
        width += length - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      if (f_.widPresent) writePadding(f_.wid);
      return;
    }
    const bool padded = f_.widPresent && f_.wid > 0 && static_cast<std::size_t>(f_.wid) > width;
    if (padded && !f_.minus) writePadding(f_.wid - static_cast<int>(width));
    out_.reserve(out_.size() + width);
    if (f_.sharp) {
      out_ += '0';
      out_ += digits[16];
    }
    for (std::size_t i = 0; i < length; ++i) {
      if (f_.space && i > 0) {
        out_ += ' ';
        if (f_.sharp) {
          out_ += '0';
          out_ += digits[16];
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      out_ += digits[c >> 4];
      out_ += digits[c & 0xF];
    }
    if (padded && f_.minus) writePadding(f_.wid - static_cast<int>(width));
  }

  void fmtFloat(double v, int size, char verb, int prec) {
    if (f_.precPresent) prec = f_.prec;
    // num[0] holds the sign, '+' when positive, so it can be dropped or kept.
    std::string num = "+";
    textfmt::appendFloat(num, v, verb, prec, size);
    if (num[1] == '-' || num[1] == '+') {
      num.erase(0, 1);
    }
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';

    // Infinities and NaN are not numbers to pad with zeros.
    if (num[1] == 'I' || num[1] == 'N') {
      if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
      padWithoutZero(num);
      return;
    }

    // # keeps the decimal point and the trailing zeros that %g drops.
    if (f_.sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool hasDecimalPoint = false;
      bool sawNonzeroDigit = false;
      for (std::size_t i = 1; i < num.size(); ++i) {
        const char c = num[i];
        if (c == '.') {
          hasDecimalPoint = true;
          continue;
        }
        if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail = num.substr(i);
          num.resize(i);
          break;
        }
        if (c != '0') sawNonzeroDigit = true;
        if (sawNonzeroDigit) --digits;
      }
      if (!hasDecimalPoint) {
        if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
        num += '.';
      }
      if (digits > 0) num.append(static_cast<std::size_t>(digits), '0');
      num += tail;
    }

    if (f_.plus || num[0] != '+') {
      // Zero padding goes between the sign and the digits.
      if (f_.zero && !f_.minus && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
        out_ += num[0];
        writePadding(f_.wid - static_cast<int>(num.size()));
        out_.append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    pad(std::string_view(num).substr(1));
  }

  // --- the verbs per kind of argument (Go's pp type) ---

  void badVerb(char32_t verb, const Arg* arg) {
    erroring_ = true;
    marker(verb, "(");
    if (arg == nullptr || arg->kind() == Arg::Kind::Nil) {
      out_ += "<nil>";
    } else {
      out_ += arg->typeName();
      out_ += '=';
      printArg(*arg, 'v');
    }
    out_ += ')';
    erroring_ = false;
  }

  void fmt0x64(std::uint64_t v, bool leading0x) {
    const bool sharp = f_.sharp;
    f_.sharp = leading0x;
    fmtInteger(v, 16, false, 'v', kLowerDigits);
    f_.sharp = sharp;
  }

  void printInteger(std::uint64_t v, bool isSigned, char32_t verb, const Arg& arg) {
    switch (verb) {
      case 'v':
        if (f_.sharpV && !isSigned) {
          fmt0x64(v, true);
        } else {
          fmtInteger(v, 10, isSigned, verb, kLowerDigits);
        }
        return;
      case 'd': fmtInteger(v, 10, isSigned, verb, kLowerDigits); return;
      case 'b': fmtInteger(v, 2, isSigned, verb, kLowerDigits); return;
      case 'o':
      case 'O': fmtInteger(v, 8, isSigned, verb, kLowerDigits); return;
      case 'x': fmtInteger(v, 16, isSigned, verb, kLowerDigits); return;
      case 'X': fmtInteger(v, 16, isSigned, verb, kUpperDigits); return;
      case 'c': fmtC(v); return;
      case 'q': fmtQc(v); return;
      case 'U': fmtUnicode(v); return;
      default: badVerb(verb, &arg); return;
    }
  }

  void printFloat(double v, int size, char32_t verb, const Arg& arg) {
    switch (verb) {
      case 'v': fmtFloat(v, size, 'g', -1); return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X': fmtFloat(v, size, static_cast<char>(verb), -1); return;
      case 'f':
      case 'e':
      case 'E': fmtFloat(v, size, static_cast<char>(verb), 6); return;
      case 'F': fmtFloat(v, size, 'f', 6); return;
      default: badVerb(verb, &arg); return;
    }
  }

  void printString(std::string_view s, char32_t verb, const Arg& arg) {
    switch (verb) {
      case 'v':
        if (f_.sharpV) {
          fmtQ(s);
        } else {
          fmtS(s);
        }
        return;
      case 's': fmtS(s); return;
      case 'x': fmtSbx(s, kLowerDigits); return;
      case 'X': fmtSbx(s, kUpperDigits); return;
      case 'q': fmtQ(s); return;
      default: badVerb(verb, &arg); return;
    }
  }

  void printBytes(std::span<const std::uint8_t> b, char32_t verb) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    switch (verb) {
      case 'v':
      case 'd':
        if (f_.sharpV) {
          out_ += "[]byte";
          if (b.data() == nullptr) {
            out_ += "(nil)";
            return;
          }
          out_ += '{';
          for (std::size_t i = 0; i < b.size(); ++i) {
            if (i > 0) out_ += ", ";
            fmt0x64(b[i], true);
          }
          out_ += '}';
        } else {
          out_ += '[';
          for (std::size_t i = 0; i < b.size(); ++i) {
            if (i > 0) out_ += ' ';
            fmtInteger(b[i], 10, false, verb, kLowerDigits);
          }
          out_ += ']';
        }
        return;
      case 's': fmtS(text); return;
      case 'x': fmtSbx(text, kLowerDigits); return;
      case 'X': fmtSbx(text, kUpperDigits); return;
      case 'q': fmtQ(text); return;
      default:
        // Any other verb applies to each byte on its own.
        out_ += '[';
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (i > 0) out_ += ' ';
          printArg(Arg(b[i]), verb);
        }
        out_ += ']';
        return;
    }
  }

  // An error without a text method, as Go shows an *errors.errorString value.
  void printErrorValue(std::string_view text, char32_t verb) {
    out_ += '&';
    if (f_.sharpV) out_ += "errors.errorString";
    out_ += '{';
    if (f_.plusV || f_.sharpV) out_ += "s:";
    printString(text, verb, Arg(text));
    out_ += '}';
  }

  void printError(const Arg& arg, char32_t verb) {
    const std::string_view text = arg.err()->text();
    if (erroring_) {
      printErrorValue(text, verb);
      return;
    }
    if (verb == 'w' && !wrapErrs_) {
      badVerb(verb, &arg);
      return;
    }
    if (f_.sharpV) {
      if (verb == 'w') {
        // Go reaches the error's inner value here and finds no %w for it.
        out_ += "&%!w(errors.errorString=errors.errorString{s:";
        fmtQ(text);
        out_ += "})";
        return;
      }
      printErrorValue(text, verb);
      return;
    }
    if (verb == 'w' || isStringVerb(verb)) {
      printString(text, verb == 'w' ? 'v' : verb, arg);
      return;
    }
    printErrorValue(text, verb);
  }

  void printDuration(const Arg& arg, char32_t verb) {
    const auto n = static_cast<std::uint64_t>(arg.i());
    if (erroring_) {
      printInteger(n, true, verb, arg);
      return;
    }
    if (verb == 'w') {
      badVerb(verb, &arg);
      return;
    }
    if (!f_.sharpV && isStringVerb(verb)) {
      printString(formatDuration(Duration(arg.i())), verb, arg);
      return;
    }
    printInteger(n, true, verb, arg);
  }

  void printPointer(const void* p) { fmt0x64(reinterpret_cast<std::uintptr_t>(p), !f_.sharp); }

  void printArg(const Arg& arg, char32_t verb) {
    if (arg.kind() == Arg::Kind::Nil) {
      if (verb == 'T' || verb == 'v') {
        pad("<nil>");
      } else {
        badVerb(verb, nullptr);
      }
      return;
    }
    if (verb == 'T') {
      fmtS(arg.typeName());
      return;
    }
    if (verb == 'p') {
      if (arg.kind() == Arg::Kind::Error) {
        printPointer(arg.err());
      } else if (arg.kind() == Arg::Kind::Bytes) {
        printPointer(arg.bytes().data());
      } else {
        badVerb(verb, &arg);
      }
      return;
    }
    switch (arg.kind()) {
      case Arg::Kind::Bool:
        if (verb == 't' || verb == 'v') {
          fmtBoolean(arg.u() != 0);
        } else {
          badVerb(verb, &arg);
        }
        return;
      case Arg::Kind::Float: printFloat(arg.f(), floatBits(arg), verb, arg); return;
      case Arg::Kind::Int:
        if (arg.isDuration()) {
          printDuration(arg, verb);
        } else {
          printInteger(static_cast<std::uint64_t>(arg.i()), true, verb, arg);
        }
        return;
      case Arg::Kind::Uint: printInteger(arg.u(), false, verb, arg); return;
      case Arg::Kind::String: printString(arg.str(), verb, arg); return;
      case Arg::Kind::Bytes: printBytes(arg.bytes(), verb); return;
      case Arg::Kind::Error: printError(arg, verb); return;
      case Arg::Kind::Nil: return;
    }
  }

  // --- the format string (Go's doPrintf) ---

  // Takes an explicit index "[n]" at format[i], if there is one: moves i past
  // it and, when the index is valid, points argNum at it. True when an index
  // was parsed (even an out-of-range one).
  bool takeArgIndex(std::string_view format, std::size_t& i, std::size_t& argNum, std::size_t numArgs) {
    if (i >= format.size() || format[i] != '[') return false;
    reordered_ = true;
    const std::string_view rest = format.substr(i);
    // Without a closing bracket only the '[' is consumed.
    std::size_t width = 1;
    bool ok = false;
    int index = 0;
    if (rest.size() >= 3) {
      const std::size_t close = rest.find(']', 1);
      if (close != std::string_view::npos) {
        width = close + 1;
        const ParsedNumber n = parseNumber(rest, 1, close);
        ok = n.isNum && n.next == close;
        index = ok ? n.num - 1 : 0;
      }
    }
    i += width;
    if (ok && index >= 0 && static_cast<std::size_t>(index) < numArgs) {
      argNum = static_cast<std::size_t>(index);
      return true;
    }
    goodArgNum_ = false;
    return ok;
  }

  void marker(char32_t verb, std::string_view what) {
    out_ += "%!";
    appendRune(out_, verb);
    out_ += what;
  }

  struct StarValue {
    int num = 0;
    bool isInt = false;
    std::size_t argNum = 0;
  };

  // The argument that a '*' takes as width or precision.
  static StarValue intFromArg(std::span<const Arg> args, std::size_t argNum) {
    StarValue r{0, false, argNum};
    if (argNum >= args.size()) return r;
    const Arg& a = args[argNum];
    std::int64_t n = 0;
    if (a.kind() == Arg::Kind::Int) {
      n = a.i();
      r.isInt = true;
    } else if (a.kind() == Arg::Kind::Uint && static_cast<std::int64_t>(a.u()) >= 0) {
      n = static_cast<std::int64_t>(a.u());
      r.isInt = true;
    }
    r.argNum = argNum + 1;
    if (tooLarge(n)) {
      n = 0;
      r.isInt = false;
    }
    r.num = static_cast<int>(n);
    return r;
  }

  std::string& out_;
  const bool wrapErrs_;
  Flags f_;
  bool erroring_ = false;
  bool reordered_ = false;
  bool goodArgNum_ = true;
  std::vector<std::size_t> wrapped_;
};

void Printer::run(std::string_view format, std::span<const Arg> args) {
  const std::size_t end = format.size();
  std::size_t argNum = 0;
  bool afterIndex = false;  // the previous item was an index like [3]
  reordered_ = false;
  out_.reserve(out_.size() + format.size() + 16 * args.size());

  for (std::size_t i = 0; i < end;) {
    goodArgNum_ = true;
    const std::size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    if (i > literal) out_.append(format, literal, i - literal);
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    for (bool more = true; more && i < end; ) {
      switch (format[i]) {
        case '#': f_.sharp = true; break;
        case '0': f_.zero = !f_.minus; break;  // zero padding only on the left
        case '+': f_.plus = true; break;
        case '-':
          f_.minus = true;
          f_.zero = false;
          break;
        case ' ': f_.space = true; break;
        default: more = false; continue;
      }
      ++i;
    }

    afterIndex = takeArgIndex(format, i, argNum, args.size());

    if (i < end && format[i] == '*') {
      ++i;
      const StarValue w = intFromArg(args, argNum);
      f_.wid = w.num;
      f_.widPresent = w.isInt;
      argNum = w.argNum;
      if (!f_.widPresent) out_ += "%!(BADWIDTH)";
      // A negative width means padding on the right.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      const ParsedNumber n = parseNumber(format, i, end);
      f_.wid = n.num;
      f_.widPresent = n.isNum;
      i = n.next;
      if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
      afterIndex = takeArgIndex(format, i, argNum, args.size());
      if (i < end && format[i] == '*') {
        ++i;
        const StarValue p = intFromArg(args, argNum);
        f_.prec = p.num;
        f_.precPresent = p.isInt;
        argNum = p.argNum;
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) out_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        const ParsedNumber n = parseNumber(format, i, end);
        f_.prec = n.num;
        f_.precPresent = true;  // "%.d" means precision 0
        i = n.next;
      }
    }

    if (!afterIndex) afterIndex = takeArgIndex(format, i, argNum, args.size());

    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }

    const textfmt::DecodedRune d = textfmt::decodeRune(format.substr(i));
    const char32_t verb = d.rune;
    i += d.width;

    if (verb == '%') {
      // %% takes no argument and ignores width and precision.
      out_ += '%';
    } else if (!goodArgNum_) {
      marker(verb, "(BADINDEX)");
    } else if (argNum >= args.size()) {
      marker(verb, "(MISSING)");
    } else {
      if (verb == 'w') wrapped_.push_back(argNum);
      if (verb == 'w' || verb == 'v') {
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      printArg(args[argNum], verb);
      ++argNum;
    }
  }

  // Leftover arguments are reported unless the format chose its own order.
  if (!reordered_ && argNum < args.size()) {
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out_ += ", ";
      if (args[k].kind() == Arg::Kind::Nil) {
        out_ += "<nil>";
      } else {
        out_ += args[k].typeName();
        out_ += '=';
        printArg(args[k], 'v');
      }
    }
    out_ += ')';
  }
}

}  // namespace

std::string vsprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  Printer(out, false).run(format, args);
  return out;
}

Error verrorf(std::string_view format, std::span<const Arg> args) {
  std::string text;
  Printer printer(text, true);
  printer.run(format, args);
  for (const std::size_t index : printer.wrapped()) {
    if (args[index].kind() == Arg::Kind::Error) return Error(std::move(text), *args[index].err());
  }
  return Error(std::move(text));
}

}  // namespace base
