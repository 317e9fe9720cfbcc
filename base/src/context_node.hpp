#pragma once
// Internals of base::Context shared by the tree code and the deadline timer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/context.hpp"

namespace base::detail {

using DeadlineKey = std::pair<Context::Clock::time_point, std::uint64_t>;

class ContextNode {
 public:
  using Link = std::stop_callback<std::function<void()>>;

  ContextNode() = default;
  ContextNode(const ContextNode&) = delete;
  ContextNode& operator=(const ContextNode&) = delete;
  ~ContextNode();

  // Attaches to `parent` (may be null). When the parent is already cancelled,
  // this node is cancelled at once with the parent's error and cause.
  void attach(std::shared_ptr<ContextNode> parent, const std::shared_ptr<ContextNode>& self);
  // Arms the deadline timer for this node; cancels at once when the time has passed.
  void armDeadline(Context::Clock::time_point at, const std::shared_ptr<ContextNode>& self);

  // The first call wins; later calls do nothing.
  void cancel(const Error& err, const Error& cause);

  std::stop_source source;
  std::optional<Context::Clock::time_point> deadline;  // fixed before the node is shared
  std::atomic<std::size_t> children{0};

  // Written once under mu_, before source.request_stop(); read after stop_requested().
  std::optional<Error> err;
  std::optional<Error> cause;
  std::mutex mu;

 private:
  void cancelFromParent();

  std::shared_ptr<ContextNode> parent_;  // keeps an ancestor's deadline alive
  std::unique_ptr<Link> link_;           // guarded by mu; registered in the parent's stop state
  std::optional<DeadlineKey> timer_;     // guarded by mu
};

// The process-wide deadline timer: one thread, started on first use, sleeping
// on a condition variable until the earliest armed deadline. The entries are
// ordered (time, sequence) keys, so a node cancelled early removes its entry
// in O(log n) instead of leaving it until it would have fired.
class DeadlineTimer {
 public:
  // Never destroyed: contexts in static storage may still remove their entries at exit.
  static DeadlineTimer& instance();

  DeadlineKey add(Context::Clock::time_point at, std::weak_ptr<ContextNode> node);
  void remove(const DeadlineKey& key);
  std::size_t pending();

 private:
  DeadlineTimer() = default;
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<DeadlineKey, std::weak_ptr<ContextNode>> entries_;
  std::uint64_t sequence_ = 0;
  bool started_ = false;
  // When the thread wakes by itself: max() while it waits for any entry,
  // min() while it is awake (it looks at the entries before sleeping again).
  Context::Clock::time_point sleepingUntil_ = Context::Clock::time_point::max();
};

}  // namespace base::detail
