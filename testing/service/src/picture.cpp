#include "service/picture.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/sprintf.hpp"

namespace service {

namespace {

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

}  // namespace

Picture Picture::filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Picture p{width, height, base::Bytes(static_cast<std::size_t>(width) * height * 3)};
  for (std::size_t i = 0; i < p.rgb.size(); i += 3) {
    p.rgb[i] = r;
    p.rgb[i + 1] = g;
    p.rgb[i + 2] = b;
  }
  return p;
}

void Picture::paste(const Picture& src, int x, int y) {
  const std::size_t row = static_cast<std::size_t>(src.width) * 3;
  for (int sy = 0; sy < src.height; ++sy) std::memcpy(at(x, y + sy), src.at(0, sy), row);
}

bool pictureSizeAllowed(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kPictureMaxSide && height <= kPictureMaxSide &&
         width * height <= kPictureMaxPixels;
}

base::Result<Picture> decodeJPEG(base::ByteView file) {
  TjHandle tj(tjInitDecompress());
  if (!tj) return base::fail("jpeg: cozucu acilamadi");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  // turbojpeg takes a non-const pointer but does not write through it.
  auto* data = const_cast<unsigned char*>(file.data());
  const auto size = static_cast<unsigned long>(file.size());
  if (tjDecompressHeader3(tj.get(), data, size, &width, &height, &subsamp, &colorspace) != 0)
    return base::fail(base::errorf("jpeg: %s", std::string(tjGetErrorStr2(tj.get()))));
  if (!pictureSizeAllowed(width, height)) return base::fail(base::errorf("jpeg: boyut %dx%d", width, height));
  Picture p{width, height, base::Bytes(static_cast<std::size_t>(width) * height * 3)};
  if (tjDecompress2(tj.get(), data, size, p.rgb.data(), width, 0, height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0)
    return base::fail(base::errorf("jpeg: %s", std::string(tjGetErrorStr2(tj.get()))));
  return p;
}

base::Result<Picture> decodePNG(base::ByteView file) {
  PngImage png;
  if (png_image_begin_read_from_memory(&png.image, file.data(), file.size()) == 0)
    return base::fail(base::errorf("png: %s", std::string(png.image.message)));
  if (!pictureSizeAllowed(png.image.width, png.image.height))
    return base::fail(base::errorf("png: boyut %dx%d", png.image.width, png.image.height));
  png.image.format = PNG_FORMAT_RGB;
  Picture p{static_cast<int>(png.image.width), static_cast<int>(png.image.height),
            base::Bytes(PNG_IMAGE_SIZE(png.image))};
  if (png_image_finish_read(&png.image, nullptr, p.rgb.data(), 0, nullptr) == 0)
    return base::fail(base::errorf("png: %s", std::string(png.image.message)));
  return p;
}

base::Result<base::Bytes> encodeJPEG(const Picture& picture, int quality) {
  TjHandle tj(tjInitCompress());
  if (!tj) return base::fail("jpeg: kodlayici acilamadi");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB, &out, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), 0) != 0) {
    tjFree(out);
    return base::fail(base::errorf("jpeg: %s", std::string(tjGetErrorStr2(tj.get()))));
  }
  base::Bytes file(out, out + size);
  tjFree(out);
  return file;
}

base::Result<base::Bytes> encodePNG(const Picture& picture) {
  PngImage png;
  png.image.width = static_cast<png_uint_32>(picture.width);
  png.image.height = static_cast<png_uint_32>(picture.height);
  png.image.format = PNG_FORMAT_RGB;
  // The live page asks for a picture several times a second: zlib's default
  // effort takes over a second on a full-HD screen, the fast one a fraction.
  png.image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&png.image, nullptr, &size, 0, picture.rgb.data(), 0, nullptr) == 0)
    return base::fail(base::errorf("png: %s", std::string(png.image.message)));
  base::Bytes file(size);
  if (png_image_write_to_memory(&png.image, file.data(), &size, 0, picture.rgb.data(), 0, nullptr) == 0)
    return base::fail(base::errorf("png: %s", std::string(png.image.message)));
  file.resize(size);
  return file;
}

}  // namespace service
