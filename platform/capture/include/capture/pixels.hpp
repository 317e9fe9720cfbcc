#pragma once
// The pixel rules every capturer shares: which byte order a source's pixels
// have, the conversion into a Frame (one copy, alpha forced to 255), and a
// display rectangle from floating-point bounds.
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "capture/capturer.hpp"
#include "capture/frame.hpp"

namespace capture {

// The bytes of one 32-bit pixel in memory: red, green, blue, then alpha or
// padding; or blue, green, red, then alpha or padding.
enum class PixelOrder { RGBA, BGRA };

// The order of a CoreGraphics-style bitmap (its bitmap-info word and bits per
// pixel). Errors: "desteklenmeyen piksel bicimi: %d bit/piksel",
// "desteklenmeyen bitmapInfo 0x%x".
base::Result<PixelOrder> macPixelOrder(std::uint32_t bitmapInfo, int bitsPerPixel);

// The order of an X image of the given bits per pixel, channel masks (of the
// visual) and image byte order (the server's: true for least significant
// byte first). Only 32-bit pixels with 8-bit channels in the first three
// bytes are taken; other depths get the same text as macPixelOrder.
base::Result<PixelOrder> x11PixelOrder(int bitsPerPixel, std::uint32_t redMask, std::uint32_t greenMask,
                                       std::uint32_t blueMask, bool leastSignificantFirst);

// A new width × height RGBA frame from rows `bytesPerRow` apart (the last row
// need not be padded), alpha 255 whatever the source holds. Errors:
// "gecersiz goruntu boyutu", "gecersiz stride %d (genislik %d)",
// "piksel verisi kisa: %d < %d".
base::Result<Frame> macPixelsToRGBA(std::span<const std::uint8_t> bytes, int width, int height, int bytesPerRow,
                                    PixelOrder order);

// The rectangle of a display whose origin and size are floating point: each
// end truncated toward zero after the sum (x1 = trunc(x + w)), the ends of an
// axis swapped when reversed. Values outside int's range saturate and NaN
// counts as 0, so a bad report from a driver cannot overflow.
DisplayRect displayRect(double x, double y, double w, double h);

}  // namespace capture
