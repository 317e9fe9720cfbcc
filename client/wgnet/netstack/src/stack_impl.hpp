#pragma once
// The stack's inside: its thread, its executor, the interface and the queues.
//
// Lifetimes: the thread, the executor and lwIP's interface live until close();
// close() runs on a caller's thread, tears lwIP's side down on the stack thread
// and joins it. Jobs reach the stack thread only through call() and post(),
// which refuse once close() began, so every posted job runs and every awaiting
// caller is answered.
//
// Every object with an lwIP control block registers itself (track) so that the
// teardown can abort it; the registry's shared pointer keeps the callback
// argument alive for as long as lwIP can call it.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/blocking_queue.hpp"
#include "lwip/netif.h"
#include "netstack/stack.hpp"

namespace netstack {

namespace detail {
// Something lwIP holds a pointer to; aborted when the stack closes.
class Tracked {
 public:
  virtual ~Tracked() = default;
  // On the stack thread: fail the users with errClosed(), detach every
  // callback and give the control block back to lwIP.
  virtual void abortForClose() = 0;
};
}  // namespace detail

class Stack::Impl {
 public:
  Impl(boost::asio::ip::address_v4 address, int mtu, Options options);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  base::Result<void> start();
  void close();
  bool closed() const;
  // Blocks until close() began.
  void awaitClose();

  // Runs `fn` on the stack thread and resumes the awaiting coroutine on its
  // own executor with the answer; with `onClosed` when the stack is closed.
  template <class R, class F>
  boost::asio::awaitable<R> call(F fn, R onClosed) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [this](auto handler, F fn, R onClosed) {
          auto ex = asio::get_associated_executor(handler);
          auto answer = [handler = std::move(handler), ex](R r) mutable {
            asio::post(
                ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
          };
          std::unique_lock lock(mu_);
          if (closing_) {
            lock.unlock();
            answer(std::move(onClosed));
            return;
          }
          asio::post(ioc_,
                     [this, fn = std::move(fn), answer = std::move(answer), onClosed = std::move(onClosed)]() mutable {
                       if (tornDown_)
                         answer(std::move(onClosed));
                       else
                         answer(fn());
                     });
        },
        asio::use_awaitable, std::move(fn), std::move(onClosed));
  }

  // Runs `fn` on the stack thread unless the stack is closing (then false).
  bool post(std::function<void()> fn);

  // Stack thread only.
  void track(std::shared_ptr<detail::Tracked> t);
  void untrack(detail::Tracked* t);
  bool tornDown() const { return tornDown_; }

  // Device side.
  base::Result<std::size_t> deviceRead(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                       std::size_t offset);
  base::Result<std::size_t> deviceWrite(std::span<const std::span<const std::byte>> bufs, std::size_t offset);

  const boost::asio::ip::address_v4 address;
  const int mtu;
  const Options options;
  std::atomic<std::uint64_t> udpDropped{0};
  Counters counters() const;

 private:
  static err_t netifInit(struct netif* nif);
  static err_t netifOutput(struct netif* nif, struct pbuf* p, const ip4_addr_t* dest);
  void setup();
  void teardown();
  void armTimer();
  void drainInbound();

  // The stack side never waits on these; the device's threads block on outbound_.
  base::BlockingQueue<std::vector<std::byte>> inbound_;
  base::BlockingQueue<std::vector<std::byte>> outbound_;
  std::atomic<bool> drainPosted_{false};

  mutable std::mutex mu_;
  std::condition_variable closedCv_;
  bool closing_ = false;  // guarded by mu_

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  // Stack thread only:
  boost::asio::steady_timer timer_;
  struct netif netif_ {};
  bool netifAdded_ = false;
  bool tornDown_ = false;
  std::unordered_map<detail::Tracked*, std::shared_ptr<detail::Tracked>> tracked_;
};

}  // namespace netstack
