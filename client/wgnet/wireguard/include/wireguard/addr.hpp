#pragma once
// IP addresses and prefixes as the device's configuration and routing use them.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wireguard {

// An IPv4 or IPv6 address; the default value is the invalid (zero) address.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr v4(std::span<const std::uint8_t, 4> b);
  static IpAddr v6(std::span<const std::uint8_t, 16> b);
  static base::Result<IpAddr> parse(std::string_view text);

  bool valid() const { return len_ != 0; }
  bool is4() const { return len_ == 4; }
  // 4 or 16 bytes; none for the invalid address.
  std::span<const std::uint8_t> bytes() const { return {b_.data(), len_}; }
  std::string toString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  std::uint8_t len_ = 0;
  std::array<std::uint8_t, 16> b_{};
};

// An address and a port, as endpoints are written: "10.0.0.1:51820",
// "[fd00::1]:51820".
struct AddrPort {
  IpAddr addr;
  std::uint16_t port = 0;
  static base::Result<AddrPort> parse(std::string_view text);
};

class Prefix {
 public:
  Prefix() = default;
  // "10.0.0.0/8", "fd00::/64"; the address is masked to the length.
  static base::Result<Prefix> parse(std::string_view text);

  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool contains(const IpAddr& ip) const;
  std::string toString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IpAddr addr_;
  int bits_ = 0;
};

}  // namespace wireguard
