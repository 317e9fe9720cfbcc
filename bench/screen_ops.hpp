#pragma once
// The steps of one legacy frame timed one by one on an X screen: the
// capture (the server's picture and its copy into a fresh frame), the copy
// alone and a plain memcpy of the same size, the scaler and the JPEG encoder.
#include <optional>
#include <string>
#include <vector>

#include "capture/capturer.hpp"

namespace bench {

struct OpTimes {
  std::string name;
  std::vector<double> ms;  // one per run
  std::string error{};     // the step could not be timed
};

// Capturer::Capture of display 0, `runs` times after two unmeasured ones;
// `method` is what the capturer says it used.
OpTimes timeCapture(capture::Capturer& source, int runs, std::string& method);

// The steps after the capture, on `frame` (a capture of the screen).
struct FrameSteps {
  OpTimes copy;                  // the conversion into a fresh frame, as the capture makes it
  OpTimes memcpyFresh;           // a plain memcpy of the same bytes into a fresh buffer
  OpTimes memcpyReused;          // and into one buffer used again
  OpTimes memcpyMapped;          // and into pages just mapped (each faulted in and zeroed by the kernel)
  std::optional<OpTimes> scale;  // scaleDown to the stream's width, when the frame is wider
  OpTimes encode;                // the JPEG encoder on the picture the stream would send
  std::vector<const OpTimes*> all() const;
};
FrameSteps timeFrameSteps(const capture::Frame& frame, int maxWidth, int quality, int runs);

// Capture, scaleDown and encode, one frame after another on a thread of
// their own as the stream makes them, `runs` times: the thread's CPU time
// for each frame (its allocations come from that thread's heap, not from
// one warmed by the other measurements).
OpTimes timeFramesOnAThread(capture::Capturer& source, int maxWidth, int quality, int runs);

double medianOf(const OpTimes& t);
double p95Of(const OpTimes& t);
void printOp(const OpTimes& t);

}  // namespace bench
