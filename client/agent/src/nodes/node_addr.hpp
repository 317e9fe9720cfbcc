#pragma once
// Server addresses as the node book compares and stores them. Addresses come
// from the configuration (seeds) and from the service (hints, which may carry
// a scheme and a path); both are "host:port" once normalised.
#include <string>
#include <string_view>

namespace agent::nodes {

// Equal once surrounding white space is removed, ignoring letter case.
bool sameAddr(std::string_view a, std::string_view b);
// The key of an address in the book's maps: trimmed and lower-cased, so that
// two addresses that sameAddr calls equal share one entry.
std::string addrKey(std::string_view addr);
// A hint's address as it is dialled: the first of "https://", "http://",
// "wss://", "ws://" removed, then cut at the first blank, "#", "/" or "?".
std::string normalizeHintAddr(std::string_view addr);
// Whether the (trimmed, normalised) address names its host by an IP literal,
// with or without a port and brackets.
bool isIPHost(std::string_view addr);

}  // namespace agent::nodes
