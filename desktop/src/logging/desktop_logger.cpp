#include "desktop/desktop_logger.hpp"

#include "logging/err_ring.hpp"
#include "logging/log_dir.hpp"
#include "logging/redact.hpp"
#include "logging/rotating_file.hpp"

namespace desktop {

desktopLogger newDesktopLogger() { return newDesktopLoggerAt(logDir()); }

desktopLogger newDesktopLoggerAt(const std::string& dir) {
  auto ring = std::make_shared<errRing>(recentWarningsKept);
  std::shared_ptr<base::LogSink> out = base::stderrSink();
  std::shared_ptr<closer> logClose = std::make_shared<nopCloser>();
  if (auto file = newRotatingFile(dir + "/" + std::string(logFileName), logFileMax, logFilesKept)) {
    out = *file;
    logClose = *file;
  }
  base::Logger log(base::LoggerOptions{
      .sink = std::make_shared<ringHandler>(std::move(out), ring),
      .level = std::make_shared<base::LevelVar>(base::Level::Info),
      // The agent logs through this logger too, and its records end up in
      // the file: the file must not keep a token any more than the ring.
      .redact = [](std::string_view line) { return redactSecrets(line); },
  });
  return desktopLogger{std::move(log), std::move(ring), std::move(logClose)};
}

}  // namespace desktop
