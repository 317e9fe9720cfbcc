#include "screen_ops.hpp"

#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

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
  std::vector<const OpTimes*> v{&copy, &memcpyFresh, &memcpyReused, &memcpyMapped};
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
  out.memcpyMapped = timed("memcpy into freshly mapped pages", runs, [&](std::string& failure) {
    void* to = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (to == MAP_FAILED) {
      failure = "mmap failed";
      return false;
    }
    std::memcpy(to, bytes.data(), bytes.size());
    const bool same = static_cast<const std::uint8_t*>(to)[bytes.size() / 2] == bytes[bytes.size() / 2];
    ::munmap(to, bytes.size());
    return same;
  });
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

OpTimes timeFramesOnAThread(capture::Capturer& source, int maxWidth, int quality, int runs) {
  OpTimes t{.name = "capture + scaleDown + encode on a thread (its CPU)", .ms = {}};
  std::thread([&] {
    const auto threadCPU = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    agent::screen::jpegEncoder encoder;
    for (int i = -2; i < runs; ++i) {
      const double cpu0 = threadCPU();
      auto frame = source.Capture(0);
      if (!frame) {
        t.error = frame.error().text();
        return;
      }
      auto jpeg = encoder.encode(agent::screen::scaleDown(*frame, maxWidth), quality);
      if (!jpeg) {
        t.error = jpeg.error().text();
        return;
      }
      if (i >= 0) t.ms.push_back(threadCPU() - cpu0);
    }
  }).join();
  return t;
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
