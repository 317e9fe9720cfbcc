#pragma once
// What BoundedQueue and Mailbox share: their lock, their closed flag and the
// wake-up callbacks of the consumers waiting on them.
//
// The containers stay free of any event loop: a waiting consumer registers a
// callback (the Asio side posts to its executor from it, see context_asio.hpp)
// and a producer calls every registered callback after it released the lock.
// A callback may be called after it was removed (the producer took its list
// just before), so it must stay valid on its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base::detail {

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // `wake` is called, without the lock, after every change that can matter
  // to a consumer (a new item, close) until it is removed. Register before
  // looking at the contents so that no change in between is missed.
  std::uint64_t addWaiter(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    waiters_.emplace_back(++nextWaiter_, std::make_shared<const std::function<void()>>(std::move(wake)));
    return nextWaiter_;
  }
  void removeWaiter(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [id](const auto& entry) { return entry.first == id; });
  }

  // Further additions fail; what is inside can still be taken.
  void close() {
    update([this] { return !std::exchange(closed_, true); });
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 protected:
  ~Waitable() = default;

  // Runs `change` under the lock; when it reports a change, wakes every waiter
  // once the lock is released. Returns what `change` returned.
  template <class Change>
  bool update(Change change) {
    std::vector<std::shared_ptr<const std::function<void()>>> wakes;
    {
      std::lock_guard lock(mu_);
      if (!change()) return false;
      wakes.reserve(waiters_.size());
      for (const auto& entry : waiters_) wakes.push_back(entry.second);
    }
    for (const auto& wake : wakes) (*wake)();
    return true;
  }

  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_

 private:
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::function<void()>>>> waiters_;
  std::uint64_t nextWaiter_ = 0;
};

}  // namespace base::detail
