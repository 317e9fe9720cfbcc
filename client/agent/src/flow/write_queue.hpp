#pragma once
// Decouples the read loop from slow local receivers: data from the service
// for a local connection or request body is queued with bounds and written by
// a task of its own. A queue that overflows or fails a write fails its owner.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/queue.hpp"
#include "flow/flow_timings.hpp"
#include "flow/once_signal.hpp"

namespace agent {

extern const base::Error errQueueClosed;      // "yazma kuyrugu kapali"
extern const base::Error errQueueFull;        // "yazma kuyrugu doldu (yerel servis veriyi yeterince hizli almiyor)"
extern const base::Error errLocalWriteTimeout;  // "yerel servise yazim zaman asimina ugradi"

// Either data or the end mark.
struct wqItem {
  base::Bytes b;
  bool fin = false;
};

class writeQueue : public std::enable_shared_from_this<writeQueue> {
 public:
  static constexpr std::int64_t maxBytes = 4 * 1024 * 1024;
  static constexpr std::size_t maxItems = 1024;

  // Writes one item to the local side within `timeout`.
  using writeFn = std::function<boost::asio::awaitable<base::Result<void>>(base::ByteView, base::Duration timeout)>;
  // Ends the local write side.
  using finFn = std::function<boost::asio::awaitable<void>()>;
  // Told once, in a task of its own, when the queue fails.
  using failFn = std::function<void(base::Error)>;

  // A started queue: its writer task runs on `ex` until the queue stops.
  // `fin` and `onFail` may be empty.
  static std::shared_ptr<writeQueue> start(boost::asio::any_io_executor ex, writeFn write, finFn fin, failFn onFail,
                                           FlowTimings timings = {});

  // Queues `b` (moved in, not copied) without waiting. Fails with
  // errQueueClosed once stopped; with errQueueFull, failing the queue, when
  // it would hold more than maxBytes or maxItems.
  base::Result<void> push(base::Bytes b);
  // Queues the end mark once; later calls do nothing. A full queue fails.
  void finish();
  // Once: stops the queue and tells onFail in a new task.
  void fail(base::Error err);
  // Once: every later push fails, the writer ends, queued items may be dropped.
  void stop();

  bool stopped() const noexcept { return done_.fired(); }
  // Bytes queued and not yet written.
  std::int64_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }

  // Use start().
  writeQueue(boost::asio::any_io_executor ex, writeFn write, finFn fin, failFn onFail, FlowTimings timings);

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<writeQueue> self);

  boost::asio::any_io_executor ex_;
  const writeFn write_;
  const finFn fin_;
  const failFn onFail_;
  const base::Duration timeout_;
  base::BoundedQueue<wqItem> ch_{maxItems};
  std::atomic<std::int64_t> queued_{0};
  onceSignal done_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace agent
