#pragma once
// A one-slot mailbox: the newest item wins. For signals where only the latest
// state matters (a wake-up of the reconnect loop, the latest settings), so a
// producer never waits and nothing piles up.
//
// Thread-safe. An Asio coroutine waits with awaitTake (context_asio.hpp).
#include <mutex>
#include <optional>
#include <utility>

#include "base/waitable.hpp"

namespace base {

template <class T>
class Mailbox : public detail::Waitable {
 public:
  using value_type = T;

  // Replaces an item not yet taken. False when the mailbox is closed.
  bool put(T item) {
    return update([&] {
      if (closed_) return false;
      slot_ = std::move(item);
      return true;
    });
  }

  // Stores the item only when the slot is empty: an unread item is kept and
  // the new one dropped. False when dropped or closed.
  bool offer(T item) {
    return update([&] {
      if (closed_ || slot_) return false;
      slot_ = std::move(item);
      return true;
    });
  }

  // Returns the item and empties the slot.
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(slot_, std::nullopt);
  }

  bool full() const {
    std::lock_guard lock(mu_);
    return slot_.has_value();
  }
  // Closed and empty.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && !slot_;
  }

 private:
  std::optional<T> slot_;  // guarded by mu_
};

}  // namespace base
