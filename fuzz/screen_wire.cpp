// Outside bytes as a tile message (kind 6) and as a video message (kind 9).
// What decodes must encode again to the same bytes; a tile message's
// rectangles, packed again under a small budget taken from its sequence
// number, must read back as the same update split into well-marked parts.
#include <algorithm>
#include <cstdlib>

#include "fuzz_target.hpp"
#include "protocol/frame.hpp"
#include "protocol/screen2_wire.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkTile(base::ByteView in, const protocol::Screen2Part& got) {
  const auto& m = got.Message;
  auto again = m.Encode();
  check(again.has_value() && again->size() == in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint8_t want = i == protocol::FrameHeaderSize - 1 ? in[i] & ~protocol::Screen2FlagLast : in[i];
    check((*again)[i] == want);
  }

  const std::int64_t budget = static_cast<std::int64_t>(m.Seq % 4096);
  auto parts = protocol::PackScreen2Layer(m.StreamID, m.Seq, m.Key, m.Layer, m.Width, m.Height, m.Rects, budget);
  check(parts.has_value() && !parts->empty());
  const std::size_t limit = budget < 1 ? static_cast<std::size_t>(protocol::Screen2DefaultBudget) : budget;
  std::size_t next = 0;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto& bytes = (*parts)[i];
    auto part = protocol::DecodeScreen2Message(bytes);
    check(part.has_value());
    const auto& p = part->Message;
    check(p.StreamID == m.StreamID && p.Seq == m.Seq && p.Key == m.Key && p.Layer == m.Layer && p.Width == m.Width &&
          p.Height == m.Height);
    check(p.First == (i == 0) && part->Last == (i + 1 == parts->size()));
    check(p.Rects.size() <= protocol::Screen2MaxRects &&
          (p.Rects.size() == 1 || bytes.size() <= limit || (parts->size() == 1 && p.Rects.empty())));
    for (const auto& r : p.Rects) check(next < m.Rects.size() && r == m.Rects[next++]);
  }
  check(next == m.Rects.size());
}

void checkVideo(base::ByteView in, const protocol::VideoMessage& got) {
  auto again = got.Encode();
  check(again.has_value() && again->size() == in.size() && std::equal(in.begin(), in.end(), again->begin()));
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  if (auto tile = protocol::DecodeScreen2Message(in)) checkTile(in, *tile);
  if (auto video = protocol::DecodeVideoMessage(in)) checkVideo(in, *video);
}
