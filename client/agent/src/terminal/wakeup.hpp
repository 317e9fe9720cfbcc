#pragma once
// A wake-up between two coroutines of one thread: one notifies, the other
// waits for it, up to a deadline. A notification without a waiter is kept
// for the next wait. One waiter at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace agent::terminal {

class wakeup {
 public:
  using time_point = boost::asio::steady_timer::time_point;

  explicit wakeup(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  // True when notified, false when the deadline came first.
  boost::asio::awaitable<bool> wait(time_point deadline = time_point::max()) {
    if (!pending_) {
      timer_.expires_at(deadline);
      (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return std::exchange(pending_, false);
  }

 private:
  bool pending_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace agent::terminal
