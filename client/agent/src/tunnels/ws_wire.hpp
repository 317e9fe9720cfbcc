#pragma once
// The HTTP/1.1 side of a WebSocket tunnel's open: where the upgrade goes, the
// request the agent writes for the visitor, and the head of the local answer.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/http.hpp"
#include "tunnels/local_url.hpp"  // the query rule of every request

namespace agent::tunnels {

// A tunnel's target as the WebSocket open dials it.
struct wsDialTarget {
  std::string host;         // without port and brackets (what the guards and TLS check)
  std::string dialAddress;  // host and port ("[::1]:80"); the port is the scheme's when none was written
  bool tls = false;         // "https" and "wss"
};
base::Result<wsDialTarget> parseWSTarget(std::string_view target);

// "http://" + dial address + path, then "?" and the query when there is one.
// The path is kept exactly as received (its escaped form).
std::string wsRequestURL(std::string_view dialAddress, std::string_view path, std::string_view query);

// The upgrade request on the wire: GET, the path as received and the query
// as the request line carries it (requestLineQuery), Host = the dial address,
// then the visitor's fields. Left out: names that are not tokens, Host, the
// body framing (Content-Length, Transfer-Encoding, Trailer: the request has no
// body) and the visitor's hop-by-hop fields (Keep-Alive, Proxy-Connection, TE
// and what Connection lists), except the upgrade's own: Upgrade,
// Sec-WebSocket-* and Connection, which goes on as "Upgrade" when it asked for
// the upgrade. Fails with "gecersiz istek basligi: %q" when a value holds CR,
// LF or NUL.
base::Result<std::string> wsUpgradeRequest(std::string_view dialAddress, std::string_view path,
                                           std::string_view query, const protocol::Header& headers);

// The status line and fields of the local answer.
struct wsResponseHead {
  int status = 0;
  // Canonical names, values in the order received. A refusal (any status but
  // 101) reaches the visitor over other hops, so its hop-by-hop fields are gone.
  protocol::Header headers;
  std::size_t size = 0;  // bytes of the head; what follows is the upgraded stream
};

// Largest answer head read from a local service.
inline constexpr std::size_t wsMaxResponseHead = 64 * 1024;

// Parses the head at the start of `buffered`. Empty (no error) while the head
// is incomplete; an error for a malformed head or one over `limit` bytes.
base::Result<std::optional<wsResponseHead>> parseWSResponseHead(std::string_view buffered,
                                                                std::size_t limit = wsMaxResponseHead);

}  // namespace agent::tunnels
