#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

using protocol::DecodeBodyFrame;
using protocol::EncodeBodyFrame;

namespace {
base::Bytes header(std::uint8_t kind, std::uint8_t flags) {
  base::Bytes b(14, 0);
  b[0] = kind;
  b[13] = flags;
  return b;
}
}  // namespace

TEST(Frame, EncodeWritesBigEndianHeaderThenPayload) {
  const base::Bytes payload{'h', 'i'};
  const auto frame = EncodeBodyFrame(protocol::FrameResponseBody, 1, 258, true, payload);
  const base::Bytes want{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 1, 'h', 'i'};
  EXPECT_EQ(frame, want);

  const auto big = EncodeBodyFrame(protocol::FrameDatagram, 0x0102030405060708ULL, 0xA0B0C0D0u, false, {});
  const base::Bytes wantBig{5, 1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xB0, 0xC0, 0xD0, 0};
  EXPECT_EQ(big, wantBig);
}

TEST(Frame, RoundTripKeepsEveryField) {
  const base::Bytes payload(1000, 0x5A);
  const auto frame = EncodeBodyFrame(protocol::FrameClipImage, ~0ULL, ~0u, true, payload);
  auto got = DecodeBodyFrame(frame);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, protocol::FrameClipImage);
  EXPECT_EQ(got->id, ~0ULL);
  EXPECT_EQ(got->seq, ~0u);
  EXPECT_TRUE(got->fin);
  EXPECT_EQ(base::Bytes(got->payload.begin(), got->payload.end()), payload);
  // The payload is a view into the frame, not a copy.
  EXPECT_EQ(got->payload.data(), frame.data() + 14);
}

TEST(Frame, HeaderOnlyFrameHasEmptyPayload) {
  auto got = DecodeBodyFrame(header(4, 1));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->payload.empty());
  EXPECT_TRUE(got->fin);
}

TEST(Frame, FinIsBitZeroOnly) {
  struct Case {
    std::uint8_t flags;
    bool fin;
  };
  for (auto c : std::vector<Case>{{0x00, false}, {0xFE, false}, {0x01, true}, {0xFF, true}, {0x80, false}}) {
    auto got = DecodeBodyFrame(header(1, c.flags));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fin, c.fin) << int(c.flags);
  }
}

TEST(Frame, ShortFramesFailWithTheirLength) {
  for (std::size_t n : {0u, 1u, 13u}) {
    base::Bytes b(n, 1);
    auto got = DecodeBodyFrame(b);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(protocol::errFrameTooShort));
    EXPECT_FALSE(got.error().is(protocol::errUnknownFrameKind));
    EXPECT_EQ(got.error().text(), "cerceve 14 baytlik basliktan kisa: " + std::to_string(n) + " bayt");
  }
}

TEST(Frame, UnknownKindsFailWithTheKindByte) {
  for (std::uint8_t kind : {0, 11, 255}) {
    auto got = DecodeBodyFrame(header(kind, 0));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(protocol::errUnknownFrameKind));
    EXPECT_EQ(got.error().text(), "bilinmeyen cerceve tipi: " + std::to_string(kind));
  }
  for (std::uint8_t kind = 1; kind <= 10; ++kind) EXPECT_TRUE(DecodeBodyFrame(header(kind, 0))) << int(kind);
}

TEST(Frame, BodyFrameEncodesLikeEncodeBodyFrame) {
  protocol::BodyFrame f{protocol::FrameFileData, 7, 3, true, {1, 2, 3}};
  EXPECT_EQ(f.Encode(), EncodeBodyFrame(protocol::FrameFileData, 7, 3, true, f.Payload));
}

TEST(Frame, RelayIdIsTheIPv4AddressAsANumberAndZeroForAnythingElse) {
  const struct {
    base::Bytes addr;
    std::uint64_t id;
  } cases[] = {
      {{100, 64, 0, 2}, 0x64400002u},
      {{10, 0, 0, 1}, 0x0a000001u},
      {{255, 255, 255, 255}, 0xffffffffu},
      {{0, 0, 0, 0}, 0},
      {base::Bytes(16, 1), 0},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::IPToRelayID(c.addr), c.id) << c.addr.size();
}
