#pragma once
// Which addresses are worth offering or probing as a direct path: never the
// unspecified address, multicast or link-local ones, and loopback only where
// the node allows it (tests that run both ends on one machine).
#include "wireguard/addr.hpp"

namespace wgnet {

// `ip` as it is: an IPv4-mapped address is the caller's to unmap first.
bool usableCandidateIP(const wireguard::IpAddr& ip, bool allowLoopback);

}  // namespace wgnet
