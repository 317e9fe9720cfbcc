#pragma once
// Where a stream tunnel dials: a raw "host:port" target, or an address the
// service names inside a subnet the tunnel declared.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace agent::tunnels {

// The dial address of a stream: for a "subnet:" target, `dest` checked
// against the declared prefix; for any other target, rawHostPort(target).
base::Result<std::string> resolveStreamAddr(std::string_view target, std::string_view dest);
// "host:port" of a raw target, with or without a scheme and one trailing "/".
base::Result<std::string> rawHostPort(std::string_view target);

}  // namespace agent::tunnels
