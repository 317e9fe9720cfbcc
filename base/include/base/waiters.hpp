#pragma once
// Wake-up callbacks of the consumers waiting on a queue or mailbox.
//
// The containers stay free of any event loop: a waiting consumer registers a
// callback (the Asio side posts to its executor from it, see context_asio.hpp)
// and the producer calls every registered callback after it released the
// container's lock. A callback may be called after it was removed (the
// producer took its list just before), so it must stay valid on its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace base::detail {

class Waiters {
 public:
  using Wake = std::shared_ptr<const std::function<void()>>;

  // The owner's lock is held for add, remove and snapshot.
  std::uint64_t add(std::function<void()> fn) {
    list_.emplace_back(++next_, std::make_shared<const std::function<void()>>(std::move(fn)));
    return next_;
  }
  void remove(std::uint64_t id) {
    std::erase_if(list_, [id](const auto& entry) { return entry.first == id; });
  }
  std::vector<Wake> snapshot() const {
    std::vector<Wake> out;
    out.reserve(list_.size());
    for (const auto& entry : list_) out.push_back(entry.second);
    return out;
  }
  bool empty() const { return list_.empty(); }

  // Without the owner's lock.
  static void notify(const std::vector<Wake>& wakes) {
    for (const auto& wake : wakes) (*wake)();
  }

 private:
  std::vector<std::pair<std::uint64_t, Wake>> list_;
  std::uint64_t next_ = 0;
};

}  // namespace base::detail
