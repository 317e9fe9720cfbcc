#include <cstdlib>

#include "fuzz_target.hpp"
#include "protocol/frame.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  auto got = protocol::DecodeBodyFrame(base::ByteView(data, size));
  if (!got) return;
  // What decodes must encode back to the same bytes, but for flag bits above fin.
  auto again = protocol::EncodeBodyFrame(static_cast<protocol::FrameKind>(got->kind), got->id, got->seq, got->fin,
                                         got->payload);
  if (again.size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 13 && again[i] != data[i]) std::abort();
  }
}
