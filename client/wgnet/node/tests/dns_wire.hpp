#pragma once
// DNS messages written byte by byte for the virtual DNS's tests, without the
// code under test, and the few fields a test reads back from a reply.
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace wgnet::testing {

// The wire form of a dotted name, letter case kept; "" is the root.
base::Bytes wireName(std::string_view dotted);

struct queryShape {
  std::uint16_t id = 0x4242;
  std::uint16_t flags = 0x0100;  // RD
  std::uint16_t qdCount = 1;
  std::uint16_t arCount = 0;
};

// A header and one question; `tail` is appended as it is.
base::Bytes dnsQuery(std::string_view name, std::uint16_t type, std::uint16_t cls = 1, queryShape shape = {},
                     base::ByteView tail = {});

// A query as DNS over TCP frames it: its length, then the message.
base::Bytes lengthPrefixed(base::ByteView msg);

std::uint16_t replyFlags(base::ByteView reply);
inline std::uint8_t replyCode(base::ByteView reply) { return replyFlags(reply) & 0x0F; }
std::uint16_t replyAnswers(base::ByteView reply);

}  // namespace wgnet::testing
