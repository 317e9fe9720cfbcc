#pragma once
// Stores every status and hands it to the host in the order it was stored.
//
// The ordering lock is held from the store through the callback, so two
// emitters never deliver out of order; it is recursive because a callback may
// cause a nested emit on its own thread (a host that closes sessions from its
// status callback). The lock that guards the stored status is held only to
// copy or replace it.
#include <functional>
#include <mutex>

#include "agent/agent.hpp"

namespace agent::core {

class statusEmitter {
 public:
  explicit statusEmitter(std::function<void(const Status&)> onStatus) : onStatus_(std::move(onStatus)) {}

  // Stamps `Since` with now, stores it and calls the host.
  void emit(Status s);
  // Re-emits a copy of the last status changed by `change`.
  void update(const std::function<void(Status&)>& change);
  Status last() const;

 private:
  void storeAndDeliver(Status s);

  std::function<void(const Status&)> onStatus_;
  std::recursive_mutex orderMu_;
  mutable std::mutex mu_;
  Status last_;
};

}  // namespace agent::core
