#include <array>
#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "json_internal.hpp"

namespace base::json::detail {
namespace {

// Bytes that go into a string unchanged: printable ASCII except the quote,
// the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 256> makeSafeTable() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kSafe = makeSafeTable();
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0 when it is
// not one; overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b = at(0);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(k) < 0x80 || at(k) > 0xbf) return 0;
  }
  return n;
}

void writeEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
      out.append(u, sizeof u);
    }
  }
}

// Go's compaction of a RawMessage: white space outside strings dropped and the
// HTML-sensitive characters inside strings escaped. The text is valid JSON.
void appendCompact(std::string& out, std::string_view raw) {
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        out += raw[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
      case '>':
      case '&':
        writeEscapedByte(out, static_cast<unsigned char>(c));
        break;
      default:
        if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (kSafe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      writeEscapedByte(out, b);
      start = ++i;
      continue;
    }
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; Go escapes them.
    if (n == 3 && b == 0xe2 && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out.append(s.data() + start, i - start);
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void writeKey(std::string& out, std::string_view key, bool plain) {
  if (plain) {
    out += '"';
    out.append(key);
    out += "\":";
  } else {
    writeString(out, key);
    out += ':';
  }
}

void writeInt(std::string& out, long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeUint(std::string& out, unsigned long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::size_t formatFloat(char* buf, double v, bool single) {
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (single ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                                          : (a < 1e-6 || a >= 1e21));
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const auto r = single ? std::to_chars(buf, buf + 64, static_cast<float>(v), format)
                        : std::to_chars(buf, buf + 64, v, format);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // "1e-07" -> "1e-7", as Go writes it.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  return n;
}

namespace {
void writeFloating(Encoder& e, double v, bool single) {
  if (!std::isfinite(v)) {
    e.fail(Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")));
    return;
  }
  char buf[64];
  e.out().append(buf, formatFloat(buf, v, single));
}
}  // namespace

void writeDouble(Encoder& e, double v) { writeFloating(e, v, false); }
void writeFloat(Encoder& e, float v) { writeFloating(e, v, true); }

void writeBytes(std::string& out, ByteView b) {
  out += '"';
  appendBase64(out, b);
  out += '"';
}

void writeTime(Encoder& e, const Time& t) {
  // Go refuses years that RFC 3339 cannot express.
  const Time lo = Time::fromUnix(-62167219200);  // 0000-01-01T00:00:00Z
  const Time hi = Time::fromUnix(253402300800);  // 10000-01-01T00:00:00Z
  const Time local = Time::fromUnix(t.unixSeconds() + t.offsetSeconds(), t.nanosecond());
  if (local < lo || local >= hi) {
    e.fail(Error("Time.MarshalJSON: year outside of range [0,9999]"));
    return;
  }
  e.out() += '"';
  appendRFC3339Nano(e.out(), t);
  e.out() += '"';
}

void writeRaw(Encoder& e, std::string_view raw) {
  if (raw.empty()) {
    e.out() += "null";
    return;
  }
  if (auto ok = validate(raw); !ok) {
    e.fail(Error("json: error calling MarshalJSON for type json.RawMessage: " + ok.error().text()));
    return;
  }
  appendCompact(e.out(), raw);
}

void writeValue(Encoder& e, const boost::json::value& v) {
  std::string& out = e.out();
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: writeInt(out, v.get_int64()); break;
    case boost::json::kind::uint64: writeUint(out, v.get_uint64()); break;
    case boost::json::kind::double_: writeDouble(e, v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      writeString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeValue(e, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        writeString(out, std::string_view(kv.key().data(), kv.key().size()));
        out += ':';
        writeValue(e, kv.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace base::json::detail
