#include "base/done_watch.hpp"

#include <boost/asio/post.hpp>

namespace base {

void DoneWatch::arm(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> action) {
  disarm();
  state_ = std::make_shared<state>();
  reg_ = ctx.onCancel([st = state_, ex = std::move(ex), action = std::move(action)] {
    boost::asio::post(ex, [st, action] {
      if (!st->armed) return;
      st->fired = true;
      action();
    });
  });
}

void DoneWatch::disarm() {
  reg_.reset();
  if (state_) state_->armed = false;
}

}  // namespace base
