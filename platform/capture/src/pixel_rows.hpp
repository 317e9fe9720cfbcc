#pragma once
// The two steps of turning a source's 32-bit pixels into RGBA, shared by the
// one-piece conversion and by captures that arrive in bands.
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "capture/pixels.hpp"

namespace capture {

// Whether `have` bytes hold `height` rows of `width` pixels `bytesPerRow`
// apart, the last row unpadded (the errors of macPixelsToRGBA).
base::Result<void> checkPixelData(std::int64_t have, int width, int height, int bytesPerRow);

// Rows of `width` pixels from `src` (`srcStride` bytes apart) into tightly
// packed RGBA at `dst`, alpha 255.
void convertRows(const std::uint8_t* src, int width, int rows, std::size_t srcStride, PixelOrder order,
                 std::uint8_t* dst);

}  // namespace capture
