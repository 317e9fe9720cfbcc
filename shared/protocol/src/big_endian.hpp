#pragma once
// Unsigned integers in network byte order, for the binary frames of the link.
#include <cstddef>
#include <cstdint>

namespace protocol::detail {

template <class U>
void putBigEndian(std::uint8_t* out, U v) {
  for (std::size_t i = sizeof(U); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(v);
    v = static_cast<U>(v >> 8);
  }
}

template <class U>
U getBigEndian(const std::uint8_t* in) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | in[i]);
  return v;
}

}  // namespace protocol::detail
