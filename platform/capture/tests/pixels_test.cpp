// The pixel rules every capturer shares: byte orders from bitmap info and
// from X visuals, the conversion into RGBA frames, and display rectangles.
#include "capture/pixels.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace capture {
namespace {

void expectOrder(const base::Result<PixelOrder>& got, std::optional<PixelOrder> want, const char* error) {
  if (want) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), error);
  }
}

TEST(MacPixelOrder, ByBitmapInfo) {
  struct Case {
    std::uint32_t info;
    int bits;
    std::optional<PixelOrder> want;
    const char* error;
  };
  const Case cases[] = {
      {0x2002, 32, PixelOrder::BGRA, nullptr},  // 32-bit little-endian, premultiplied first
      {0x2004, 32, PixelOrder::BGRA, nullptr},
      {0x2006, 32, PixelOrder::BGRA, nullptr},
      {0x0005, 32, PixelOrder::RGBA, nullptr},
      {0x0001, 32, PixelOrder::RGBA, nullptr},
      {0x4001, 32, PixelOrder::RGBA, nullptr},  // 32-bit big-endian, premultiplied last
      {0x4003, 32, PixelOrder::RGBA, nullptr},
      {0x1002, 32, std::nullopt, "desteklenmeyen bitmapInfo 0x1002"},
      {0x2001, 32, std::nullopt, "desteklenmeyen bitmapInfo 0x2001"},  // little-endian with alpha last
      {0x0002, 32, std::nullopt, "desteklenmeyen bitmapInfo 0x2"},     // alpha first without the byte order
      {0x0000, 32, std::nullopt, "desteklenmeyen bitmapInfo 0x0"},
      {0x2002, 24, std::nullopt, "desteklenmeyen piksel bicimi: 24 bit/piksel"},
      {0x0005, 16, std::nullopt, "desteklenmeyen piksel bicimi: 16 bit/piksel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.info << " " << std::dec << c.bits);
    expectOrder(macPixelOrder(c.info, c.bits), c.want, c.error);
  }
}

TEST(X11PixelOrder, ByVisualMasksAndByteOrder) {
  struct Case {
    int bits;
    std::uint32_t r, g, b;
    bool lsbFirst;
    std::optional<PixelOrder> want;
    const char* error;
  };
  const Case cases[] = {
      {32, 0xFF0000, 0xFF00, 0xFF, true, PixelOrder::BGRA, nullptr},  // the usual little-endian server
      {32, 0xFF, 0xFF00, 0xFF0000, true, PixelOrder::RGBA, nullptr},
      {32, 0xFF00, 0xFF0000, 0xFF000000, false, PixelOrder::BGRA, nullptr},  // big-endian, padding last word byte
      {32, 0xFF000000, 0xFF0000, 0xFF00, false, PixelOrder::RGBA, nullptr},
      {32, 0xFF0000, 0xFF00, 0xFF, false, std::nullopt,  // big-endian X,R,G,B in memory
       "desteklenmeyen renk maskeleri: kirmizi 0xff0000 yesil 0xff00 mavi 0xff"},
      {32, 0x3FF00000, 0xFFC00, 0x3FF, true, std::nullopt,  // 10 bits a channel
       "desteklenmeyen renk maskeleri: kirmizi 0x3ff00000 yesil 0xffc00 mavi 0x3ff"},
      {16, 0xF800, 0x7E0, 0x1F, true, std::nullopt, "desteklenmeyen piksel bicimi: 16 bit/piksel"},
      {24, 0xFF0000, 0xFF00, 0xFF, true, std::nullopt, "desteklenmeyen piksel bicimi: 24 bit/piksel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " " << std::hex << c.r << " " << c.lsbFirst);
    expectOrder(x11PixelOrder(c.bits, c.r, c.g, c.b, c.lsbFirst), c.want, c.error);
  }
}

// A w × h source whose pixel (x, y) holds bytes (x, y, 100 + x, 0) and whose
// rows are `stride` bytes apart, padding 0xEE, the last row cut after its pixels.
std::vector<std::uint8_t> source(int w, int h, int stride) {
  std::vector<std::uint8_t> s(static_cast<std::size_t>(stride) * (h - 1) + 4 * w, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = s.data() + y * stride + 4 * x;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(100 + x);
      p[3] = 0;
    }
  return s;
}

TEST(MacPixelsToRGBA, ReadsPaddedRowsSwapsForBGRAAndForcesAlpha) {
  for (const auto order : {PixelOrder::RGBA, PixelOrder::BGRA}) {
    const int w = 3, h = 4, stride = 20;  // 8 bytes of padding a row
    const auto bytes = source(w, h, stride);
    auto frame = macPixelsToRGBA(bytes, w, h, stride, order);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_EQ(frame->width(), w);
    EXPECT_EQ(frame->height(), h);
    EXPECT_EQ(frame->stride(), 4 * w);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto px = frame->row(y).subspan(4 * x, 4);
        const int red = order == PixelOrder::RGBA ? x : 100 + x;
        const int blue = order == PixelOrder::RGBA ? 100 + x : x;
        EXPECT_EQ(px[0], red);
        EXPECT_EQ(px[1], y);
        EXPECT_EQ(px[2], blue);
        EXPECT_EQ(px[3], 255) << "alpha 0 in the source comes out opaque";
      }
  }
}

TEST(MacPixelsToRGBA, RefusesBadGeometryAndShortData) {
  const auto exact = source(2, 2, 12);  // 12 + 8 bytes: the last row unpadded
  ASSERT_EQ(exact.size(), 20u);
  EXPECT_TRUE(macPixelsToRGBA(exact, 2, 2, 12, PixelOrder::RGBA).has_value());
  const std::span<const std::uint8_t> all(exact);
  struct Case {
    std::span<const std::uint8_t> bytes;
    int w, h, stride;
    const char* error;
  };
  const Case cases[] = {
      {all.first(19), 2, 2, 12, "piksel verisi kisa: 19 < 20"},
      {all, 0, 2, 12, "gecersiz goruntu boyutu"},
      {all, 2, -1, 12, "gecersiz goruntu boyutu"},
      {all, 2, 2, 7, "gecersiz stride 7 (genislik 2)"},
      {all.first(0), 1, 1, 4, "piksel verisi kisa: 0 < 4"},
      // Sizes whose product would overflow 32 bits are measured, not wrapped.
      {all, 1 << 20, 1 << 12, 1 << 22, "piksel verisi kisa: 20 < 17179869184"},
  };
  for (const auto& c : cases) {
    auto got = macPixelsToRGBA(c.bytes, c.w, c.h, c.stride, PixelOrder::RGBA);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(DisplayRect, TruncatesSumsAndSwapsReversedEnds) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    double x, y, w, h;
    DisplayRect want;
  };
  const Case cases[] = {
      {0.5, 0, 100.7, 50, {0, 0, 101, 50}},  // x1 = trunc(0.5 + 100.7)
      {1920, -1080.9, 2560, 1440.2, {1920, -1080, 4480, 359}},
      {100, 200, -100, -50, {0, 150, 100, 200}},  // reversed ends swapped
      {-0.9, -0.9, 0.5, 0.5, {0, 0, 0, 0}},       // toward zero on both sides
      {kNaN, 0, 10, 10, {0, 0, 0, 10}},
      {1e300, 0, 1e300, 10, {kMax, 0, kMax, 10}},
      {-1e300, 0, 5, 10, {kMin, 0, kMin, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    EXPECT_EQ(displayRect(c.x, c.y, c.w, c.h), c.want);
  }
}

TEST(Frame, SharesItsPixelsAndRefusesShortBuffers) {
  auto frame = Frame::adopt(2, 2, 12, std::vector<std::uint8_t>(20, 7));
  ASSERT_TRUE(frame.has_value());
  const Frame copy = *frame;
  EXPECT_EQ(copy.pixels().data(), frame->pixels().data());
  EXPECT_EQ(copy.row(1).size(), 8u);
  EXPECT_EQ(copy.row(1).data(), frame->pixels().data() + 12);
  EXPECT_FALSE(Frame::adopt(2, 2, 12, std::vector<std::uint8_t>(19)).has_value());
  EXPECT_FALSE(Frame::adopt(2, 2, 7, std::vector<std::uint8_t>(100)).has_value());
  EXPECT_FALSE(Frame::adopt(0, 2, 8, std::vector<std::uint8_t>(100)).has_value());
  EXPECT_TRUE(Frame().empty());
  EXPECT_TRUE(Frame().pixels().empty());
}

}  // namespace
}  // namespace capture
