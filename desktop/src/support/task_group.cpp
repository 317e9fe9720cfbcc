#include "support/task_group.hpp"

namespace desktop {

void TaskGroup::reapLocked(std::list<Entry>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::list<Entry> reaped;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    reapLocked(reaped);
    tasks_.emplace_back();
    auto self = std::prev(tasks_.end());
    // The entry's iterator stays valid until this task marks itself finished.
    self->thread = std::thread([this, self, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      self->finished = true;
    });
  }
  for (auto& e : reaped) e.thread.join();
}

void TaskGroup::joinAll() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& e : all) e.thread.join();
  }
}

}  // namespace desktop
