#pragma once
// The kernel's TUN driver (/dev/net/tun): IP packets without a packet-information
// header, one per read or write.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "tun/device.hpp"

namespace tun {

// Identity of the error createTUN gives when the system refuses us the device
// (EPERM or EACCES, from opening /dev/net/tun or from naming the interface):
// the caller lacks the rights, not the system the driver. Found with `is`
// through any wrapping.
const base::Error& errPermission();

// Makes a TUN interface named `name` ("" or a name with "%d" lets the kernel
// number it) with the given MTU. Addresses and the link state are the
// caller's (`ip`); the device reports Up at once. Needs CAP_NET_ADMIN.
base::Result<std::unique_ptr<Device>> createTUN(const std::string& name, int mtu);

}  // namespace tun
