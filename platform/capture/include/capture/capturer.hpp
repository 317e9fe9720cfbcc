#pragma once
// The screen source the remote screen streams read: displays addressed by
// their index (0 first), each with a rectangle in the desktop's coordinates,
// captured one picture at a time.
//
// Implementations are safe to call from several threads: the session's
// capture thread and the read loop (which asks for the count and bounds when
// a session opens) may call at once. A call may block, but never longer than
// the implementation's own deadline.
#include <optional>
#include <string>

#include "base/error.hpp"
#include "capture/frame.hpp"

namespace capture {

// x0 ≤ x1 and y0 ≤ y1; the zero rectangle means "no such display".
struct DisplayRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool operator==(const DisplayRect&) const = default;
};

// No source lists more displays than this; those beyond are not addressed.
inline constexpr int kMaxDisplays = 32;

class Capturer {
 public:
  virtual ~Capturer() = default;
  // The display's rectangle; the zero rectangle for an index outside the list
  // or when the displays cannot be read.
  virtual DisplayRect Bounds(int display) = 0;
  virtual base::Result<Frame> Capture(int display) = 0;
  // 0 when there is no screen to capture.
  virtual int NumDisplays() = 0;
  // The capture method the stream's statistics name; none when the source has no name for it.
  virtual std::optional<std::string> Method() { return std::nullopt; }
  // Releases what the source holds (connections, shared memory); a later call opens them again.
  virtual void Close() {}
};

}  // namespace capture
