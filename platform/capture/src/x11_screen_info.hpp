#pragma once
// What the capturer reads from the X server about its screen: the displays
// (RandR monitors, else the root window) and the root's pixel format.
#include <vector>

#include "base/error.hpp"
#include "capture/capturer.hpp"
#include "capture/pixels.hpp"
#include "capture/x_connection.hpp"

namespace capture {

struct XPixelFormat {
  int bitsPerPixel = 0;
  int scanlinePad = 0;
  PixelOrder order = PixelOrder::BGRA;
  // Bytes between rows of an image `width` pixels wide.
  int stride(int width) const {
    const int bits = width * bitsPerPixel;
    return (bits + scanlinePad - 1) / scanlinePad * scanlinePad / 8;
  }
};

// The root window's format, or why it cannot be captured.
base::Result<XPixelFormat> rootPixelFormat(const XConnection& conn);

// Whether the server answers RandR's monitor list (version 1.5 and later).
base::Result<bool> hasRandrMonitors(XConnection& conn);

// The displays: the active monitors, the primary first, at most kMaxDisplays;
// the root window when there are none (or without `monitors`).
base::Result<std::vector<DisplayRect>> listDisplays(XConnection& conn, bool monitors);

}  // namespace capture
