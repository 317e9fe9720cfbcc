#include "net/net_input.hpp"

#include <chrono>
#include <optional>

#include "base/duration.hpp"
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "netmap/resolve_share.hpp"

namespace desktop {

namespace {

bool isSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A whole text of decimal digits with an optional "+": its value, saturated
// above the port range so that no length of digits can wrap into it.
std::optional<std::int64_t> positiveInteger(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v <= 65535) v = v * 10 + (c - '0');
  }
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

localctl::Grantee parseGrantee(std::string_view text) {
  const std::string_view s = base::trimSpace(text);
  for (std::string_view type : {"user", "group", "device"}) {
    if (s.size() > type.size() && s.substr(0, type.size()) == type && s[type.size()] == ':') {
      return {std::string(type), std::string(s.substr(type.size() + 1))};
    }
  }
  if (s == "everyone" || s.starts_with("role:")) return {"group", std::string(s)};
  if (s.find('@') == std::string_view::npos) return {"device", std::string(s)};
  return {"user", std::string(s)};
}

std::vector<localctl::Grantee> parseGrantees(std::string_view text) {
  std::vector<localctl::Grantee> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    if (i > start) out.push_back(parseGrantee(text.substr(start, i - start)));
  }
  return out;
}

base::Result<localctl::ShareSpec> buildShareSpec(std::int64_t port, std::string_view proto, std::string_view name,
                                                 std::string_view to, std::string_view expires, bool persist) {
  if (port < 1 || port > 65535) return base::fail(tm("app.badPort"));
  std::string p = base::toLowerASCII(base::trimSpace(proto));
  if (p.empty()) p = "tcp";
  if (p != "tcp" && p != "udp") return base::fail(tm("ns.err.proto", proto));
  auto grantees = parseGrantees(to);
  if (grantees.empty()) return base::fail(tm("ns.err.to"));
  std::int64_t expiresSec = 0;
  const std::string_view exp = base::trimSpace(expires);
  if (!exp.empty()) {
    // parseDuration refuses what does not fit 64 bits of nanoseconds.
    auto d = base::parseDuration(exp);
    if (!d || *d < std::chrono::minutes(1)) return base::fail(tm("ns.err.expires", exp));
    expiresSec = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  return localctl::ShareSpec{.Name = std::string(base::trimSpace(name)),
                             .Port = port,
                             .Proto = std::move(p),
                             .To = std::move(grantees),
                             .ExpiresSec = expiresSec,
                             .Persist = persist};
}

base::Result<std::string> accessLocalAddr(std::string_view target, std::int64_t port) {
  if (port < 0 || port > 65535) return base::fail(tm("ns.err.local"));
  if (port > 0) return "127.0.0.1:" + std::to_string(port);
  const std::size_t colon = target.find(':');
  if (colon != std::string_view::npos) {
    if (auto p = positiveInteger(target.substr(colon + 1))) {
      if (*p > 65535) return base::fail(tm("ns.err.local"));
      return "127.0.0.1:" + std::to_string(*p);
    }
  }
  return std::string("127.0.0.1:");
}

bool targetMatches(std::string_view target, const protocol::NetShareIn& share) {
  netmap::NetState st;
  st.SharesIn[share.ID] = share;
  return netmap::ResolveShare(st, target).has_value();
}

}  // namespace desktop
