#include "tunnels/ws_wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <set>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "origin/host_port.hpp"
#include "origin/request_rules.hpp"
#include "tunnels/local_url.hpp"

namespace agent::tunnels {

namespace http = boost::beast::http;

namespace {

// Fields the agent's own request decides: where it goes and that it has no body.
bool ownField(std::string_view lowerName) {
  return lowerName == "host" || lowerName == "content-length" || lowerName == "transfer-encoding" ||
         lowerName == "trailer";
}

// The visitor's fields that name its own hop to the service, not the upgrade.
bool visitorsHop(const std::string& lowerName, const std::set<std::string>& listed) {
  if (lowerName == "upgrade" || lowerName.starts_with("sec-websocket-")) return false;
  return origin::isHopByHop(lowerName) || listed.contains(lowerName);
}

}  // namespace

base::Result<wsDialTarget> parseWSTarget(std::string_view target) {
  // Every scheme but the TLS ones is spoken as plain HTTP; the URL parser
  // knows the two HTTP schemes, so the others are read as their twin.
  const auto sep = target.find("://");
  const std::string scheme = sep == std::string_view::npos ? std::string() : base::toLowerASCII(target.substr(0, sep));
  const bool tls = scheme == "https" || scheme == "wss";
  std::string asHTTP(target);
  if (sep != std::string_view::npos && sep > 0) {
    asHTTP = (tls ? "https" : "http") + std::string(target.substr(sep));
  }
  auto u = parseLocalURL(asHTTP);
  if (!u) {
    // The error names the target as configured, not its HTTP twin.
    std::string text = u.error().text();
    const std::string twin = base::sprintf("%q", asHTTP);
    if (const auto at = text.find(twin); at != std::string::npos) text.replace(at, twin.size(), base::sprintf("%q", target));
    return base::fail(std::move(text));
  }
  wsDialTarget t;
  t.host = u->host;
  t.tls = tls;
  const std::string port = u->port.empty() ? (tls ? "443" : "80") : u->port;
  t.dialAddress = origin::joinHostPort(t.host, port);
  return t;
}

std::string wsRequestURL(std::string_view dialAddress, std::string_view path, std::string_view query) {
  std::string url = "http://";
  url += dialAddress;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

base::Result<std::string> wsUpgradeRequest(std::string_view dialAddress, std::string_view path,
                                           std::string_view query, const protocol::Header& headers) {
  std::string out = "GET ";
  out += path;
  if (!query.empty()) {
    out += '?';
    out += requestLineQuery(query);
  }
  out += " HTTP/1.1\r\nHost: ";
  out += dialAddress;
  out += "\r\n";
  auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  const auto listed = origin::connectionTokens(headers);
  for (const auto& [name, values] : headers) {
    if (!origin::isHTTPToken(name)) continue;
    // Even a field that is left out must not smuggle a line in.
    for (const auto& v : values) {
      if (!origin::isSafeFieldText(v)) return base::fail(base::sprintf("gecersiz istek basligi: %q", name));
    }
    const std::string lower = base::toLowerASCII(name);
    if (lower == "connection") {
      if (listed.contains("upgrade")) line(name, "Upgrade");
      continue;
    }
    if (ownField(lower) || visitorsHop(lower, listed)) continue;
    for (const auto& v : values) line(name, v);
  }
  out += "\r\n";
  return out;
}

base::Result<std::optional<wsResponseHead>> parseWSResponseHead(std::string_view buffered, std::size_t limit) {
  http::response_parser<http::empty_body> parser;
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
  if (ec == http::error::need_more) {
    if (buffered.size() >= limit) return base::fail("yanit basligi cok buyuk");
    return std::optional<wsResponseHead>();
  }
  if (ec) return base::fail(ec.message());
  if (!parser.is_header_done()) return std::optional<wsResponseHead>();
  const auto& msg = parser.get();
  wsResponseHead head;
  head.status = static_cast<int>(msg.result_int());
  head.size = used;
  for (const auto& field : msg) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    head.headers[origin::canonicalHeaderKey(name)].emplace_back(field.value().data(), field.value().size());
  }
  if (head.status != 101) origin::stripResponseHopByHop(head.headers);
  return std::optional<wsResponseHead>(std::move(head));
}

}  // namespace agent::tunnels
