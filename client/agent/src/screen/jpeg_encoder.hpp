#pragma once
// JPEG pictures of frames through libturbojpeg, 4:2:0, into one output
// buffer that the encoder keeps between pictures. One thread at a time.
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "capture/frame.hpp"

namespace agent::screen {

class jpegEncoder {
 public:
  jpegEncoder();
  ~jpegEncoder();
  jpegEncoder(const jpegEncoder&) = delete;
  jpegEncoder& operator=(const jpegEncoder&) = delete;

  // The picture at quality 1..100; the bytes stay valid until the next call.
  base::Result<std::span<const std::uint8_t>> encode(const capture::Frame& frame, int quality);

 private:
  void* handle_ = nullptr;
  unsigned char* buf_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace agent::screen
