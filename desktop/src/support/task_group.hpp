#pragma once
// The application object's tasks: each a thread of its own, so a task may
// block (a connect waiting for the old agent, a notification waiting for the
// bus) without holding anyone up. Finished threads are joined when the next
// task starts; joinAll waits for the rest.
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace desktop {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Does nothing once joinAll has begun.
  void spawn(std::function<void()> fn);
  // Waits for every task, also those that tasks start meanwhile. Not from a task.
  void joinAll();

 private:
  struct Entry {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked(std::list<Entry>& out);

  std::mutex mu_;
  std::list<Entry> tasks_;
  bool closing_ = false;
};

}  // namespace desktop
