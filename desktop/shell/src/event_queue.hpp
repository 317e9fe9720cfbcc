#pragma once
// Events on their way to the page. Any thread pushes; the GTK thread takes
// them in batches. The queue is bounded: when the page falls behind (10,000
// request records a second), the oldest events go first and are counted.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace shell {

struct QueuedEvent {
  std::string name;
  std::string payload;  // JSON text; "" for none
};

class EventQueue {
 public:
  explicit EventQueue(std::size_t limit) : limit_(limit) {}

  // True when the queue was empty before: the caller schedules a drain.
  bool push(QueuedEvent ev);
  // Up to `max` events, oldest first.
  std::vector<QueuedEvent> take(std::size_t max);
  std::uint64_t dropped() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<QueuedEvent> events_;
  std::uint64_t dropped_ = 0;
};

}  // namespace shell
