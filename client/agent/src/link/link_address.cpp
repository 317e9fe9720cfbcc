#include <charconv>
#include <string>

#include "base/sprintf.hpp"
#include "link/link.hpp"

namespace agent::link {

const base::Error errPeerClosed = base::Error::named("peer closed the link");
const base::Error errReadLimit = base::Error::named("message larger than the read limit");
const base::Error errTokenControlChars = base::Error::named("token contains a control character");

std::string linkURL(std::string_view serverAddr, bool insecure) {
  std::string url = insecure ? "ws://" : "wss://";
  url += serverAddr;
  url += kLinkPath;
  return url;
}

namespace {

bool validPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// Bytes that would change the request line or headers if they reached them.
bool hasUnsafeByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

base::Result<LinkAddress> parseLinkURL(std::string_view url) {
  LinkAddress out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    out.secure = false;
    rest = url.substr(5);
  } else {
    return base::fail(base::sprintf("link address %q: scheme must be ws or wss", url));
  }
  if (hasUnsafeByte(rest)) return base::fail(base::sprintf("link address %q: invalid character", url));
  const auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  out.target = target.front() == '?' ? std::string("/").append(target) : std::string(target);
  out.hostHeader = std::string(authority);

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail(base::sprintf("link address %q: unclosed [", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail(base::sprintf("link address %q: bad port", url));
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.find(':') != std::string_view::npos) {
        return base::fail(base::sprintf("link address %q: IPv6 addresses need brackets", url));
      }
    }
  }
  if (host.empty()) return base::fail(base::sprintf("link address %q: no host", url));
  if (port.empty()) port = out.secure ? "443" : "80";
  if (!validPort(port)) return base::fail(base::sprintf("link address %q: bad port", url));
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

base::Result<void> checkToken(std::string_view token) {
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return base::fail(errTokenControlChars);
  }
  return {};
}

}  // namespace agent::link
