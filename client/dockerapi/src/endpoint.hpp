#pragma once
// Where the engine is: the endpoint text taken apart, as the transport dials it.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace dockerapi {

struct Endpoint {
  enum class Kind { Unix, Npipe, TCP };
  Kind kind = Kind::Unix;
  std::string path;  // Unix: the socket's path; Npipe: the pipe's name
  std::string host;  // TCP: name or address, IPv6 without brackets
  std::string port;  // TCP: never empty
  bool tls = false;  // TCP: HTTPS
  std::string base;  // what every request URL starts with ("http://docker")
};

// The endpoint as a client for it dials. `withTLS`: a TLS configuration was
// given, so every TCP scheme becomes HTTPS.
base::Result<Endpoint> parseEndpoint(std::string_view text, bool withTLS);

}  // namespace dockerapi
