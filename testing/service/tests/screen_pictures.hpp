#pragma once
// Pictures and screen messages the screen viewer's tests build by hand.
#include <cstdint>
#include <string>

#include "protocol/screen.hpp"
#include "protocol/screen2_wire.hpp"
#include "service/picture.hpp"

namespace screentest {

// Smooth gradients (JPEG keeps them within a few levels); `seed` sets the blue.
service::Picture pattern(int w, int h, int seed = 0);
service::Picture crop(const service::Picture& p, int x, int y, int w, int h);

// A single-part update of one layer whose only rectangle `r` lies one pixel
// outside the canvas: encoded for a canvas one pixel wider, then narrowed in
// the raw bytes, as no encoder would write it.
base::Bytes outsideMessage(std::uint64_t stream, std::uint8_t layer, std::uint16_t width, std::uint16_t height,
                           const protocol::Screen2Rect& r);

// A legacy "screen_frame" of `data` with seq 1 and the display twice its size.
protocol::ScreenFrame frameOf(const std::string& session, base::Bytes data, std::int64_t w, std::int64_t h,
                              std::string codec = "mjpeg");

}  // namespace screentest
