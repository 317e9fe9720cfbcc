#include <algorithm>

#include "stun/stun.hpp"

namespace stun {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

constexpr std::uint16_t kPortMask = kMagicCookie[0] << 8 | kMagicCookie[1];

std::uint16_t be16(base::ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

void putBe16(std::uint8_t* to, std::uint16_t v) {
  to[0] = static_cast<std::uint8_t>(v >> 8);
  to[1] = static_cast<std::uint8_t>(v);
}

// XOR-MAPPED-ADDRESS's mask of an address: the cookie followed by the
// transaction id; IPv4 uses its first 4 bytes.
std::array<std::uint8_t, 16> addressMask(const TxID& id) {
  std::array<std::uint8_t, 16> mask{};
  std::ranges::copy(kMagicCookie, mask.begin());
  std::ranges::copy(id, mask.begin() + 4);
  return mask;
}

void putHeader(std::uint8_t* to, std::uint16_t type, std::size_t bodyLen, const TxID& id) {
  putBe16(to, type);
  putBe16(to + 2, static_cast<std::uint16_t>(bodyLen));
  std::ranges::copy(kMagicCookie, to + 4);
  std::ranges::copy(id, to + 8);
}

}  // namespace

std::array<std::uint8_t, kHeaderLen> BindingRequest(const TxID& id) {
  std::array<std::uint8_t, kHeaderLen> req{};
  putHeader(req.data(), kBindingRequest, 0, id);
  return req;
}

std::vector<std::uint8_t> BindingSuccess(const TxID& id, const AddrPort& mapped) {
  const std::size_t valueLen = 4 + mapped.len;  // 8 or 20: no padding
  std::vector<std::uint8_t> m(kHeaderLen + 4 + valueLen);
  putHeader(m.data(), kBindingSuccess, 4 + valueLen, id);
  std::uint8_t* attr = m.data() + kHeaderLen;
  putBe16(attr, kXorMappedAddress);
  putBe16(attr + 2, static_cast<std::uint16_t>(valueLen));
  attr[5] = mapped.is4() ? 1 : 2;
  putBe16(attr + 6, static_cast<std::uint16_t>(mapped.port ^ kPortMask));
  const auto mask = addressMask(id);
  for (std::size_t i = 0; i < mapped.len; ++i) attr[8 + i] = mapped.ip[i] ^ mask[i];
  return m;
}

bool IsBindingRequest(base::ByteView d) { return IsMessage(d) && be16(d, 0) == kBindingRequest; }

bool IsMessage(base::ByteView d) {
  if (d.size() < kHeaderLen || (d[0] & 0xC0) != 0) return false;
  if (!std::ranges::equal(d.subspan(4, 4), kMagicCookie)) return false;
  const std::size_t len = be16(d, 2);
  return len % 4 == 0 && len == d.size() - kHeaderLen;
}

std::optional<TxID> TransactionID(base::ByteView d) {
  if (!IsMessage(d)) return std::nullopt;
  TxID id;
  std::ranges::copy(d.subspan(8, id.size()), id.begin());
  return id;
}

std::optional<AddrPort> ParseBindingResponse(base::ByteView d, const TxID& id) {
  if (!IsMessage(d) || be16(d, 0) != kBindingSuccess) return std::nullopt;
  if (!std::ranges::equal(d.subspan(8, id.size()), id)) return std::nullopt;

  std::optional<AddrPort> mapped;
  auto rest = d.subspan(kHeaderLen);
  while (rest.size() >= 4) {
    const std::uint16_t type = be16(rest, 0);
    const std::size_t len = be16(rest, 2);
    // A value cut short means the datagram is not what it claims to be; an
    // address read before the cut is not trusted either.
    if (len > rest.size() - 4) return std::nullopt;
    const auto value = rest.subspan(4, len);
    if (type == kXorMappedAddress) {
      if (auto a = decodeAddr(value, true, id)) return a;
    } else if (type == kMappedAddress) {
      if (auto a = decodeAddr(value, false, id)) mapped = a;
    }
    const std::size_t step = 4 + (len + 3) / 4 * 4;
    if (rest.size() < step) break;
    rest = rest.subspan(step);
  }
  return mapped;
}

std::optional<AddrPort> decodeAddr(base::ByteView v, bool xored, const TxID& id) {
  AddrPort a;
  if (v.size() == 8 && v[1] == 1) {
    a.len = 4;
  } else if (v.size() == 20 && v[1] == 2) {
    a.len = 16;
  } else {
    return std::nullopt;
  }
  a.port = be16(v, 2);
  std::copy_n(v.begin() + 4, a.len, a.ip.begin());
  if (xored) {
    a.port ^= kPortMask;
    const auto mask = addressMask(id);
    for (std::size_t i = 0; i < a.len; ++i) a.ip[i] ^= mask[i];
  }
  return a;
}

}  // namespace stun
