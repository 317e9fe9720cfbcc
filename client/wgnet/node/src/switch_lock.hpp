#pragma once
// One mode switch at a time. The switch awaits system commands while it
// holds this lock, so it cannot be a mutex; coroutines on any executor take
// it in turn, each resuming on its own executor. The node's mutex nests
// inside it, never the other way round.
//
//   auto held = co_await lock.acquire();   // released when `held` goes
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "base/context_asio.hpp"
#include "base/mailbox.hpp"

namespace wgnet::detail {

class switchLock {
 public:
  class held {
   public:
    held() = default;
    explicit held(switchLock* owner) : owner_(owner) {}
    held(held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    held& operator=(held&&) = delete;
    ~held() {
      if (owner_ != nullptr) owner_->token_.put(true);
    }

   private:
    switchLock* owner_ = nullptr;
  };

  switchLock() { token_.put(true); }
  switchLock(const switchLock&) = delete;
  switchLock& operator=(const switchLock&) = delete;

  // The lock must outlive what this returns.
  boost::asio::awaitable<held> acquire() {
    // The mailbox is never closed, so the wait ends only with the token.
    (void)co_await base::awaitTake(base::Context(), token_);
    co_return held(this);
  }

 private:
  base::Mailbox<bool> token_;  // full while nobody holds the lock
};

}  // namespace wgnet::detail
