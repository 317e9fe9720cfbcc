#pragma once
// Pictures of the stand-in's screen viewer: 8-bit RGB, rows back to back,
// and the JPEG and PNG files they come from or go to. Every decoder checks the
// file's stated size against kPictureMaxSide and kPictureMaxPixels before it
// allocates, so a hostile header cannot make it reserve gigabytes.
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace service {

inline constexpr int kPictureMaxSide = 8192;
inline constexpr std::int64_t kPictureMaxPixels = 8192LL * 4320;

struct Picture {
  int width = 0;
  int height = 0;
  base::Bytes rgb;  // width * height * 3 bytes

  static Picture filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  std::uint8_t* at(int x, int y) { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
  // Copies `src` with its top-left corner at (x, y); `src` must fit.
  void paste(const Picture& src, int x, int y);

  friend bool operator==(const Picture&, const Picture&) = default;
};

// Whether a picture of this size may be held (positive sides within the bounds above).
bool pictureSizeAllowed(std::int64_t width, std::int64_t height);

base::Result<Picture> decodeJPEG(base::ByteView file);
base::Result<Picture> decodePNG(base::ByteView file);
base::Result<base::Bytes> encodeJPEG(const Picture& picture, int quality);
base::Result<base::Bytes> encodePNG(const Picture& picture);

}  // namespace service
