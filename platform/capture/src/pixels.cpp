#include "capture/pixels.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/sprintf.hpp"
#include "pixel_rows.hpp"

namespace capture {
namespace {

// CoreGraphics bitmap-info fields.
constexpr std::uint32_t kAlphaInfoMask = 0x1F;
constexpr std::uint32_t kByteOrderMask = 0x7000;
constexpr std::uint32_t kByteOrder32Little = 0x2000;
constexpr std::uint32_t kLittleOrBigEndianMask = 0x3000;
enum : std::uint32_t {
  kPremultipliedLast = 1,
  kPremultipliedFirst = 2,
  kLast = 3,
  kFirst = 4,
  kNoneSkipLast = 5,
  kNoneSkipFirst = 6,
};

base::Error unsupportedDepth(int bitsPerPixel) {
  return base::Error(base::sprintf("desteklenmeyen piksel bicimi: %d bit/piksel", bitsPerPixel));
}

// The byte a channel of a 32-bit pixel sits in, or -1 unless the mask is one
// whole byte.
int channelByte(std::uint32_t mask, bool leastSignificantFirst) {
  for (int i = 0; i < 4; ++i)
    if (mask == (0xFFu << (8 * i))) return leastSignificantFirst ? i : 3 - i;
  return -1;
}

int saturatingTrunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);  // truncates toward zero
}

}  // namespace

base::Result<PixelOrder> macPixelOrder(std::uint32_t bitmapInfo, int bitsPerPixel) {
  if (bitsPerPixel != 32) return base::fail(unsupportedDepth(bitsPerPixel));
  const std::uint32_t alpha = bitmapInfo & kAlphaInfoMask;
  const std::uint32_t byteOrder = bitmapInfo & kByteOrderMask;
  if (byteOrder == kByteOrder32Little && (alpha == kPremultipliedFirst || alpha == kFirst || alpha == kNoneSkipFirst))
    return PixelOrder::BGRA;
  if ((bitmapInfo & kLittleOrBigEndianMask) == 0 &&
      (alpha == kPremultipliedLast || alpha == kLast || alpha == kNoneSkipLast))
    return PixelOrder::RGBA;
  return base::fail(base::sprintf("desteklenmeyen bitmapInfo 0x%x", bitmapInfo));
}

base::Result<PixelOrder> x11PixelOrder(int bitsPerPixel, std::uint32_t redMask, std::uint32_t greenMask,
                                       std::uint32_t blueMask, bool leastSignificantFirst) {
  if (bitsPerPixel != 32) return base::fail(unsupportedDepth(bitsPerPixel));
  const int r = channelByte(redMask, leastSignificantFirst);
  const int g = channelByte(greenMask, leastSignificantFirst);
  const int b = channelByte(blueMask, leastSignificantFirst);
  if (g == 1 && r == 0 && b == 2) return PixelOrder::RGBA;
  if (g == 1 && r == 2 && b == 0) return PixelOrder::BGRA;
  return base::fail(
      base::sprintf("desteklenmeyen renk maskeleri: kirmizi 0x%x yesil 0x%x mavi 0x%x", redMask, greenMask, blueMask));
}

base::Result<void> checkPixelData(std::int64_t have, int width, int height, int bytesPerRow) {
  if (width <= 0 || height <= 0) return base::fail("gecersiz goruntu boyutu");
  const std::int64_t rowBytes = 4 * static_cast<std::int64_t>(width);
  if (bytesPerRow < rowBytes) return base::fail(base::sprintf("gecersiz stride %d (genislik %d)", bytesPerRow, width));
  const std::int64_t need = rowBytes + static_cast<std::int64_t>(bytesPerRow) * (height - 1);
  if (have < need) return base::fail(base::sprintf("piksel verisi kisa: %d < %d", have, need));
  return {};
}

void convertRows(const std::uint8_t* src, int width, int rows, std::size_t srcStride, PixelOrder order,
                 std::uint8_t* dst) {
  const int red = order == PixelOrder::BGRA ? 2 : 0;
  const int blue = 2 - red;
  for (int y = 0; y < rows; ++y, src += srcStride) {
    const std::uint8_t* p = src;
    for (int x = 0; x < width; ++x, p += 4, dst += 4) {
      dst[0] = p[red];
      dst[1] = p[1];
      dst[2] = p[blue];
      dst[3] = 255;
    }
  }
}

base::Result<Frame> macPixelsToRGBA(std::span<const std::uint8_t> bytes, int width, int height, int bytesPerRow,
                                    PixelOrder order) {
  if (auto ok = checkPixelData(static_cast<std::int64_t>(bytes.size()), width, height, bytesPerRow); !ok)
    return std::unexpected(ok.error());
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> out(rowBytes * static_cast<std::size_t>(height));
  convertRows(bytes.data(), width, height, static_cast<std::size_t>(bytesPerRow), order, out.data());
  return Frame::adopt(width, height, static_cast<int>(rowBytes), std::move(out));
}

DisplayRect displayRect(double x, double y, double w, double h) {
  DisplayRect r{saturatingTrunc(x), saturatingTrunc(y), saturatingTrunc(x + w), saturatingTrunc(y + h)};
  if (r.x1 < r.x0) std::swap(r.x0, r.x1);
  if (r.y1 < r.y0) std::swap(r.y0, r.y1);
  return r;
}

}  // namespace capture
