#pragma once
// Facts about this computer that the hello and device updates carry.
#include <string>
#include <vector>

namespace agent::core {

// The operating system's host name; empty when it cannot be read.
std::string deviceHostname();
// Addresses of all interfaces except loopback and link-local ones, as text,
// sorted; empty when the interfaces cannot be read.
std::vector<std::string> localIPs();

}  // namespace agent::core
