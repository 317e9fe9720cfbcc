#pragma once
// Hands functions to one io_context's thread from any thread. Functions
// handed over while an earlier batch still waits ride along with it, so a
// busy producer wakes the thread once per batch rather than once per function;
// each producer's functions run in the order given.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace service {

class Poster : public std::enable_shared_from_this<Poster> {
 public:
  explicit Poster(boost::asio::io_context& ioc) : ioc_(&ioc) {}

  // Once detached, functions are dropped unrun (a promise they hold breaks,
  // which a waiting test sees).
  void post(std::function<void()> fn);
  void post(std::vector<std::function<void()>> batch);
  void detach();
  // Whether the caller runs on the context's thread (false once detached,
  // and until the thread first ran a batch).
  bool onThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  // One drain queued on the context at a time; under mu_.
  void scheduleLocked();
  void drain();

  std::mutex mu_;
  boost::asio::io_context* ioc_;
  std::atomic<std::thread::id> owner_{};  // the thread that runs the batches
  std::vector<std::function<void()>> queue_;
  bool scheduled_ = false;
};

// Functions that one thread hands to others, gathered over one round of
// its handlers and handed over together: each receiving thread is woken once
// per round rather than once per function. Used on the owning thread only;
// per receiver, functions run in the order given.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(boost::asio::any_io_executor own) : own_(std::move(own)) {}
  void post(const std::shared_ptr<Poster>& to, std::function<void()> fn);

 private:
  void flush();

  boost::asio::any_io_executor own_;
  std::vector<std::pair<std::shared_ptr<Poster>, std::function<void()>>> pending_;
  bool scheduled_ = false;
};

}  // namespace service
