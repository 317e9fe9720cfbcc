#include "screen_ops.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture/pixels.hpp"
#include "ping_times.hpp"
#include "screen/jpeg_encoder.hpp"
#include "screen/scale_down.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// `step` timed `runs` times after two unmeasured runs; a step that returns
// false stops the timing with `failure`.
template <class Step>
OpTimes timed(std::string name, int runs, Step step) {
  OpTimes t{.name = std::move(name), .ms = {}};
  for (int i = -2; i < runs; ++i) {
    const auto t0 = Clock::now();
    std::string failure;
    if (!step(failure)) {
      t.error = failure;
      return t;
    }
    if (i >= 0) t.ms.push_back(millisSince(t0));
  }
  return t;
}

}  // namespace

OpTimes timeCapture(capture::Capturer& source, int runs, std::string& method) {
  auto t = timed("capture (GetImage + copy into a frame)", runs, [&](std::string& failure) {
    auto frame = source.Capture(0);
    if (!frame) failure = frame.error().text();
    return frame.has_value();
  });
  method = source.Method().value_or("?");
  return t;
}

std::vector<const OpTimes*> FrameSteps::all() const {
  std::vector<const OpTimes*> v{&copy, &memcpyFresh, &memcpyReused};
  if (scale) v.push_back(&*scale);
  v.push_back(&encode);
  return v;
}

FrameSteps timeFrameSteps(const capture::Frame& frame, int maxWidth, int quality, int runs) {
  FrameSteps out;
  const auto bytes = frame.pixels();
  const int w = frame.width(), h = frame.height();
  // The server's pixels are blue, green, red, padding: the conversion the capture makes.
  out.copy = (timed("copy into a fresh frame (BGRX to RGBA)", runs, [&](std::string& failure) {
    auto copy = capture::macPixelsToRGBA(bytes, w, h, frame.stride(), capture::PixelOrder::BGRA);
    if (!copy) failure = copy.error().text();
    return copy.has_value();
  }));
  out.memcpyFresh = (timed("memcpy into a fresh buffer", runs, [&](std::string&) {
    auto to = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(to.get(), bytes.data(), bytes.size());
    // Read back so that the copy cannot be left out.
    return to[bytes.size() / 2] == bytes[bytes.size() / 2];
  }));
  auto reused = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
  out.memcpyReused = (timed("memcpy into a reused buffer", runs, [&](std::string&) {
    std::memcpy(reused.get(), bytes.data(), bytes.size());
    return reused[bytes.size() / 2] == bytes[bytes.size() / 2];
  }));
  if (w > maxWidth) {
    out.scale = (timed("scaleDown to " + std::to_string(maxWidth), runs, [&](std::string& failure) {
      const auto small = agent::screen::scaleDown(frame, maxWidth);
      if (small.width() != maxWidth) failure = "scaleDown gave width " + std::to_string(small.width());
      return small.width() == maxWidth;
    }));
  }
  const auto picture = agent::screen::scaleDown(frame, maxWidth);
  agent::screen::jpegEncoder encoder;
  std::size_t size = 0;
  auto encode = [&](std::string& failure) {
    auto jpeg = encoder.encode(picture, quality);
    if (!jpeg) failure = jpeg.error().text();
    size = jpeg ? jpeg->size() : 0;
    return jpeg.has_value();
  };
  out.encode = (timed("JPEG encode q" + std::to_string(quality) + " of " + std::to_string(picture.width()) + "x" +
                          std::to_string(picture.height()),
                      runs, encode));
  out.encode.name += " (" + std::to_string(size / 1024) + " KiB)";
  return out;
}

double medianOf(const OpTimes& t) { return percentile(t.ms, 0.5); }
double p95Of(const OpTimes& t) { return percentile(t.ms, 0.95); }

void printOp(const OpTimes& t) {
  if (!t.error.empty()) {
    std::printf("  %-52s failed: %s\n", t.name.c_str(), t.error.c_str());
    return;
  }
  std::printf("  %-52s median %7.2f ms   p95 %7.2f ms   (%zu runs)\n", t.name.c_str(), medianOf(t), p95Of(t),
              t.ms.size());
}

}  // namespace bench
