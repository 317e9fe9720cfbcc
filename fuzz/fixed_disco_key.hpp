#pragma once
// A clamped discovery key pair that is the same on every run, so that saved
// inputs replay against the same keys.
#include <cstddef>
#include <cstdint>

#include "wgnet/keys.hpp"

inline wgnet::DiscoKey fixedDiscoKey(std::uint8_t seed) {
  wgnet::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  k.bytes[0] &= 248;
  k.bytes[31] = static_cast<std::uint8_t>((k.bytes[31] & 127) | 64);
  return wgnet::DiscoKey{k.bytes, k.Public()};
}
