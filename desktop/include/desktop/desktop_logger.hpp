#pragma once
// The desktop's one logger for the whole process, the embedded agent
// included: text lines ("time=... level=INFO msg=... key=value") from level
// info up to a size-rotated "desktop.log", warnings and errors also to a ring
// for the diagnostics text. API tokens are replaced by "[token]" everywhere,
// in the file as well as in the ring.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace desktop {

class errRing;

// What shuts the log down when the desktop quits.
class closer {
 public:
  virtual ~closer() = default;
  virtual base::Result<void> Close() = 0;
};

// The closer of a log that goes to standard error.
class nopCloser final : public closer {
 public:
  base::Result<void> Close() override { return {}; }
};

inline constexpr std::string_view logFileName = "desktop.log";
inline constexpr std::int64_t logFileMax = 5 * 1024 * 1024;
inline constexpr int logFilesKept = 3;  // "desktop.log", "desktop.log.1", "desktop.log.2"
inline constexpr std::size_t recentWarningsKept = 20;

struct desktopLogger {
  base::Logger log;
  std::shared_ptr<errRing> errs;
  // Closes the log file when the desktop quits; records after that are lost.
  std::shared_ptr<closer> logClose;
};

// newDesktopLoggerAt(logDir()).
desktopLogger newDesktopLogger();

// Never fails: when the folder or the file cannot be made or opened, the
// lines go to standard error and the closer does nothing.
desktopLogger newDesktopLoggerAt(const std::string& dir);

}  // namespace desktop
