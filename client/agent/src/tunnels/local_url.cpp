#include "tunnels/local_url.hpp"

#include "origin/host_port.hpp"

#include <cctype>

#include "base/sprintf.hpp"
#include "base/strings.hpp"

namespace agent::tunnels {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" starts two hex digits.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Characters that may stand for themselves in a path of a request line.
bool keepsRawInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '%': case '[': case ']':
      return true;
    default:
      return false;
  }
}

// A query goes on as it came, "%" included; only what a request line cannot
// carry is escaped: white space, control bytes, bytes above 126, and "#",
// which would end the query.
bool keepsRawInQuery(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; }

template <class Keep>
std::string escapeRaw(std::string_view s, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool validHostChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string localURL::effectivePort() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

origin::Target localURL::target() const {
  origin::Target t;
  t.scheme = scheme;
  t.host = host;
  t.port = effectivePort();
  t.target = path.empty() ? std::string("/") : escapeRaw(path, keepsRawInPath);
  if (!rawQuery.empty()) t.target += "?" + requestLineQuery(rawQuery);
  return t;
}

bool validRequestQuery(std::string_view query) {
  return query.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string requestLineQuery(std::string_view query) { return escapeRaw(query, keepsRawInQuery); }

std::string redactQuery(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos || q + 1 == url.size()) return std::string(url);
  return std::string(url.substr(0, q)) + "?\u2026";
}

base::Result<localURL> parseLocalURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return base::fail(base::errorf("parse %q: %s", text, why)); };
  // The query has a rule of its own, the one every request's query obeys.
  const std::string_view beforeQuery = text.substr(0, text.find('?'));
  for (const char c : beforeQuery) {
    if (isControl(static_cast<unsigned char>(c))) return bad("URL kontrol karakteri iceriyor");
  }
  if (!validRequestQuery(text.substr(beforeQuery.size()))) return bad("URL kontrol karakteri iceriyor");
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("sema eksik");
  localURL u;
  u.scheme = base::toLowerASCII(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return bad(base::sprintf("desteklenmeyen sema %q", u.scheme));
  std::string_view rest = text.substr(sep + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (authority.find('@') != std::string_view::npos) return bad("URL kullanici bilgisi desteklenmiyor");
  u.authority = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return bad("IPv6 adresinde ']' eksik");
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return bad("IPv6 adresinden sonra gecersiz karakter");
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
    for (const char c : host) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return bad("gecersiz IPv6 adresi");
    }
  } else {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (const char c : host) {
      if (!validHostChar(static_cast<unsigned char>(c))) return bad("host adinda gecersiz karakter");
    }
  }
  if (host.empty()) return bad("host eksik");
  if (!port.empty() && !origin::parsePort(port)) return bad("gecersiz port");
  u.host = std::string(host);
  u.port = std::string(port);

  const auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  if (!validEscapes(u.path)) return bad("gecersiz URL kacis dizisi");
  return u;
}

}  // namespace agent::tunnels
