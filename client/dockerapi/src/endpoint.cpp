#include "endpoint.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "dockerapi/client.hpp"

namespace dockerapi {
namespace {

// The parts of a URL that an endpoint uses, split as a URL parser splits them.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // with the port, brackets kept
  std::string path;    // unescaped
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return base::fail(base::sprintf("invalid URL escape %q", s.substr(i, std::min<std::size_t>(3, s.size() - i))));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port, when there is one, is digits.
base::Result<void> checkHost(std::string_view host) {
  std::string_view rest = host;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return base::fail(base::sprintf("invalid port %q after host", rest));
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    rest = host.substr(colon);
  } else {
    rest = {};
  }
  if (!rest.empty() && !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::fail(base::sprintf("invalid port %q after host", rest));
  }
  if (host.find('%') != std::string_view::npos) {
    if (auto un = unescape(host); !un) return base::fail(std::move(un.error()));
  }
  return {};
}

base::Result<URLParts> splitURL(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::fail("net/url: invalid control character in URL");
  }
  URLParts parts;
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (later && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      parts.scheme = base::toLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto ok = checkHost(authority); !ok) return base::fail(std::move(ok.error()));
    parts.host = std::string(authority);
  } else if (!parts.scheme.empty() && !rest.starts_with('/')) {
    rest = {};  // opaque ("unix:x"): neither host nor path
  }
  auto path = unescape(rest);
  if (!path) return base::fail(std::move(path.error()));
  parts.path = std::move(*path);
  return parts;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

base::Result<Endpoint> parseEndpoint(std::string_view text, bool withTLS) {
  auto url = splitURL(text);
  if (!url) {
    return base::fail(
        base::errorf("gecersiz docker adresi %q: %w", text, base::errorf("parse %q: %w", text, url.error())));
  }
  Endpoint ep;
  if (url->scheme == "unix") {
    ep.kind = Endpoint::Kind::Unix;
    ep.path = url->path.empty() ? url->host : url->path;
    ep.base = "http://docker";
    return ep;
  }
  if (url->scheme == "npipe") {
    ep.kind = Endpoint::Kind::Npipe;
    std::string name(text.starts_with("npipe://") ? text.substr(8) : text);
    std::replace(name.begin(), name.end(), '/', '\\');
    ep.path = std::move(name);
    ep.base = "http://docker";
    return ep;
  }
  if (url->scheme == "tcp" || url->scheme == "http" || url->scheme == "https") {
    ep.kind = Endpoint::Kind::TCP;
    ep.tls = withTLS || url->scheme == "https";
    const std::string scheme = ep.tls ? "https" : "http";
    ep.base = scheme + "://" + url->host;
    std::string_view host = url->host;
    std::string port;
    if (const auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
      port = std::string(host.substr(colon + 1));
      host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    ep.host = std::string(host);
    ep.port = port.empty() ? (ep.tls ? "443" : "80") : port;
    return ep;
  }
  return base::fail(base::sprintf("desteklenmeyen docker adresi semasi: %q", url->scheme));
}

std::string DefaultHost() {
  static constexpr const char* kSystemSocket = "/var/run/docker.sock";
  if (exists(kSystemSocket)) return std::string("unix://") + kSystemSocket;
  if (const auto runtime = env("XDG_RUNTIME_DIR"); !runtime.empty()) {
    const auto path = (std::filesystem::path(runtime) / "docker.sock").string();
    if (exists(path)) return "unix://" + path;
  }
  if (const auto home = env("HOME"); !home.empty()) {
    const auto path = (std::filesystem::path(home) / ".docker" / "run" / "docker.sock").string();
    if (exists(path)) return "unix://" + path;
  }
  return std::string("unix://") + kSystemSocket;
}

}  // namespace dockerapi
