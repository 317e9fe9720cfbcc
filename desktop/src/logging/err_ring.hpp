#pragma once
// The recent warnings and errors of the desktop, as the diagnostics text
// shows them, with API tokens already replaced by "[token]".
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace desktop {

// The last `max` texts added, oldest first.
class errRing {
 public:
  explicit errRing(std::size_t max) : max_(max) {}

  void add(std::string s);
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> items_;
  const std::size_t max_;
};

// A log sink in front of another: every record of level warning or above is
// also added to the ring as "<time> <LEVEL> <message> key=value...", with the
// time in RFC 3339 (whole seconds and zone), only the record's own
// attributes (not those bound with Logger::with) in their plain text form,
// and the whole line through redactSecrets. Then the record goes on.
class ringHandler final : public base::LogSink {
 public:
  ringHandler(std::shared_ptr<base::LogSink> next, std::shared_ptr<errRing> ring)
      : next_(std::move(next)), ring_(std::move(ring)) {}

  void write(std::string_view line) override { next_->write(line); }
  void handle(const base::LogRecord& record, std::string_view line) override;

 private:
  const std::shared_ptr<base::LogSink> next_;
  const std::shared_ptr<errRing> ring_;
};

}  // namespace desktop
