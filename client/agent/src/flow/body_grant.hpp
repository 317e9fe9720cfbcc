#pragma once
// Credit for an HTTP request body, given back to the service as the body is
// written to the local service.
#include <cstdint>
#include <functional>
#include <mutex>

namespace agent {

class bodyGrant {
 public:
  // Sends a grant of `amount` bytes for the request. It must not wait: the
  // session passes one that starts a task of its own, so that the read loop,
  // which calls received(), never waits for the link's writer.
  using sendFn = std::function<void(std::uint64_t reqID, std::int64_t amount)>;

  // An empty `send` (no session) grants nothing.
  bodyGrant(std::uint64_t reqID, sendFn send);

  // A body frame of `n` payload bytes arrived from the service.
  void received(std::int64_t n);
  // `n` bytes were written into the local request body.
  void written(std::int64_t n);
  // The body can no longer be written: what arrived becomes grantable, now and from here on.
  void kill();

  std::uint64_t reqID() const noexcept { return reqID_; }

 private:
  // Under mu_: the amount due now, taken out of the counters (0 when below the threshold).
  std::int64_t takeLocked();
  void send(std::int64_t amount) const;

  const std::uint64_t reqID_;
  const sendFn send_;
  std::mutex mu_;
  std::int64_t recv_ = 0;  // cost received and not yet granted back
  std::int64_t done_ = 0;  // cost written (or given up) and not yet granted back
  bool dead_ = false;
};

}  // namespace agent
