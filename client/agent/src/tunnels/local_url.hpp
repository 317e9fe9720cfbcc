#pragma once
// The URLs of local targets: a tunnel's base ("http://127.0.0.1:3000/api")
// with the request's path and query appended. The parser is strict: only
// http and https, no user information, valid percent escapes in the path, a
// numeric port.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "origin/origin_client.hpp"

namespace agent::tunnels {

struct localURL {
  std::string scheme;     // "http" or "https", lower case
  std::string authority;  // host and port as written ("[::1]:8080", "localhost")
  std::string host;       // without brackets
  std::string port;       // as written; may be empty
  std::string path;       // raw, as written (may be empty)
  std::string rawQuery;   // without "?"; the fragment is dropped

  // The port, or the scheme's default when none was written.
  std::string effectivePort() const;
  // What the origin client dials and sends: path (at least "/"), percent-encoded
  // where raw bytes may not appear in a request line, then "?" and the query.
  origin::Target target() const;
};

base::Result<localURL> parseLocalURL(std::string_view text);

// A visitor's query goes to the local service as it came, whatever its
// escapes: the one rule of HTTP requests and WebSocket opens is that it holds
// no CR, LF or NUL, which could end the request line.
bool validRequestQuery(std::string_view query);
// The query as the request line carries it: bytes as they came, "%" among
// them, except white space, control bytes, bytes above 126 and "#", which are
// percent-encoded.
std::string requestLineQuery(std::string_view query);

// A URL as logs may show it: a query can hold a visitor's keys and sign-in
// codes, so it becomes "?…" ("http://h/p?k=v" -> "http://h/p?…").
std::string redactQuery(std::string_view url);

}  // namespace agent::tunnels
