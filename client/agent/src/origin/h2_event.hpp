#pragma once
// A wake-up for coroutines on one thread: waiters park on a timer that
// notify() cancels, all of them at once. A notify with nobody waiting is
// lost, so waiters re-check their condition after every wake and never
// suspend between the check and the wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::origin {

class WakeEvent {
 public:
  explicit WakeEvent(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::awaitable<void> wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace agent::origin
