#pragma once
// Hands work to the GTK thread. GTK and WebKit may only be touched there;
// the application calls the shell from its own threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace shell {

class GtkThread {
 public:
  // The calling thread becomes the GTK thread.
  GtkThread() : id_(std::this_thread::get_id()) {}

  bool onThread() const { return std::this_thread::get_id() == id_; }
  // After the loop has ended nothing posted runs any more.
  void markEnded() { ended_ = true; }
  bool ended() const { return ended_; }

  // Runs `fn` on the GTK thread: at once when called there, else queued for
  // the loop (also before it has started).
  void post(std::function<void()> fn);

  // Runs `fn` on the GTK thread and gives its result; nullopt when the loop
  // has ended before it ran.
  template <class T>
  std::optional<T> call(std::function<T()> fn) {
    if (onThread()) return fn();
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<T> value;
    };
    auto st = std::make_shared<State>();
    post([st, fn = std::move(fn)] {
      T v = fn();
      std::lock_guard lock(st->mu);
      st->value = std::move(v);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    while (!st->value && !ended_) st->cv.wait_for(lock, std::chrono::milliseconds(50));
    return std::move(st->value);
  }

 private:
  const std::thread::id id_;
  std::atomic<bool> ended_{false};
};

}  // namespace shell
