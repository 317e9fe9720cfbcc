#pragma once
// Stores every status and hands it to the host in the order it was stored.
//
// The host's callback runs without any lock of ours held, so it may call
// back into the agent (read the status, stop it, close sessions) from any
// thread. Order is kept by a queue instead: a status stored while another
// thread is delivering is handed over by that thread, right after the one it
// is delivering, and the storing thread returns at once. A status emitted
// from inside the callback is delivered once the callback has returned.
#include <deque>
#include <functional>
#include <mutex>

#include "agent/agent.hpp"

namespace agent::core {

class statusEmitter {
 public:
  explicit statusEmitter(std::function<void(const Status&)> onStatus) : onStatus_(std::move(onStatus)) {}

  // Stamps `Since` with now, stores it and calls the host.
  void emit(Status s);
  // Re-emits a copy of the last status changed by `change`, which runs under
  // the lock and must not call back into this emitter.
  void update(const std::function<void(Status&)>& change);
  Status last() const;

 private:
  // Stores `s` and queues it; called with mu_ held, which deliver() releases.
  void storeAndDeliver(std::unique_lock<std::mutex>& lock, Status s);

  std::function<void(const Status&)> onStatus_;
  mutable std::mutex mu_;
  Status last_;                 // guarded by mu_
  std::deque<Status> pending_;  // guarded by mu_: stored, not yet handed to the host
  bool delivering_ = false;     // guarded by mu_: a thread is handing `pending_` over
};

}  // namespace agent::core
