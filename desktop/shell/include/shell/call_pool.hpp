#pragma once
// The threads that run the page's calls. Some operations wait 4 to 30 s (a
// sign-in, a connection, an update check), so they never run on the GTK
// thread; the pool has a fixed number of threads and a fixed queue, and a
// call that finds the queue full is refused at once instead of piling up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class CallPool {
 public:
  CallPool(std::size_t threads, std::size_t queueLimit);
  // Lets running jobs finish, drops queued ones, joins the threads.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False when `queueLimit` jobs already wait.
  bool submit(std::function<void()> job);

 private:
  void work();

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace shell
