#pragma once
// The kernel's TUN driver (/dev/net/tun): IP packets without a packet-information
// header, one per read or write.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "tun/device.hpp"

namespace tun {

// Makes a TUN interface named `name` ("" or a name with "%d" lets the kernel
// number it) with the given MTU. Addresses and the link state are the
// caller's (`ip`); the device reports Up at once. Needs CAP_NET_ADMIN.
base::Result<std::unique_ptr<Device>> createTUN(const std::string& name, int mtu);

}  // namespace tun
