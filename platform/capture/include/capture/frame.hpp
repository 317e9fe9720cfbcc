#pragma once
// One captured picture: RGBA, four bytes a pixel, rows `stride` bytes apart
// (the last row may end right after its pixels). Immutable once made and
// shared by reference count, so a capture thread can hand it to encoders on
// other threads without a copy; a default Frame is empty.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace capture {

class Frame {
 public:
  Frame() = default;

  // Takes `pixels` as the picture. Fails unless width and height are above 0,
  // stride ≥ 4 · width and the bytes hold (height − 1) · stride + 4 · width.
  static base::Result<Frame> adopt(int width, int height, int stride, std::vector<std::uint8_t> pixels);

  bool empty() const { return data_ == nullptr; }
  int width() const { return data_ ? data_->width : 0; }
  int height() const { return data_ ? data_->height : 0; }
  int stride() const { return data_ ? data_->stride : 0; }
  std::span<const std::uint8_t> pixels() const {
    return data_ ? std::span<const std::uint8_t>(data_->pixels) : std::span<const std::uint8_t>();
  }
  // The 4 · width bytes of row y (0 ≤ y < height).
  std::span<const std::uint8_t> row(int y) const {
    return pixels().subspan(static_cast<std::size_t>(y) * static_cast<std::size_t>(stride()),
                            static_cast<std::size_t>(width()) * 4);
  }

 private:
  struct Data {
    int width;
    int height;
    int stride;
    std::vector<std::uint8_t> pixels;
  };
  explicit Frame(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace capture
