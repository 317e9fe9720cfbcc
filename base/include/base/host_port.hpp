#pragma once
// Addresses as "host:port" text: the one splitter, joiner and port rule that
// every dial, target, URL and server list uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

struct hostAndPort {
  std::string host;
  std::string port;
};
// "host:port" or "[v6]:port" (brackets removed), with the texts of Go's splitter on failure.
base::Result<hostAndPort> splitHostPort(std::string_view addr);
// "host:port", with an IPv6 host (any host holding ':') in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);
// A port written as up to five decimal digits (leading zeros count as the
// number), from 1 to 65535: port 0 names no service that can be dialled.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace base
