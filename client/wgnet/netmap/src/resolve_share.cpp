#include "netmap/resolve_share.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/sprintf.hpp"

namespace netmap {

namespace {

struct splitTarget {
  std::string_view name;
  std::string_view port;
};

// Go's host:port split: the port is what follows the last colon, a host in
// brackets may hold colons, an unbracketed one may not.
std::optional<splitTarget> splitHostPort(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t open = 0, close = 0;
  if (!s.empty() && s[0] == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    open = 1;
    close = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', open) != std::string_view::npos || s.find(']', close) != std::string_view::npos) return std::nullopt;
  return splitTarget{host, s.substr(colon + 1)};
}

// The number at the start of the text: leading spaces and one sign allowed,
// reading stops at the first non-digit. Saturates far outside the port range,
// so that a long run of digits cannot wrap into it.
std::optional<std::int64_t> leadingNumber(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const std::size_t first = i;
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v < 1'000'000) v = v * 10 + (s[i] - '0');
  }
  if (i == first) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

base::Result<protocol::NetShareIn> ResolveShare(const NetState& state, std::string_view target) {
  std::string_view name = target;
  std::optional<std::int64_t> port;
  if (auto split = splitHostPort(target)) {
    name = split->name;
    port = leadingNumber(split->port);
    if (!port || *port < 1 || *port > 65535) return base::fail(base::sprintf("gecersiz port %q", split->port));
  }
  std::vector<const protocol::NetShareIn*> matches;
  for (const auto& [id, share] : state.SharesIn) {
    if (share.Name != name && share.OwnerName != name) continue;
    if (port && share.Port != *port) continue;
    matches.push_back(&share);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) return base::fail("erisilebilir paylasim bulunamadi: " + std::string(target));
  std::string text = "birden fazla paylasim eslesti, port belirtin (ad:port) veya paylasim adini kullanin:";
  for (const auto* m : matches) text += base::sprintf(" %s(%s/%d)", m->Name, m->Proto, m->Port);
  return base::fail(std::move(text));
}

}  // namespace netmap
