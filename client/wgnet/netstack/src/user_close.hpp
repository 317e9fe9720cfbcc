#pragma once
// What every socket of the stack does when its user lets go of it, shared by
// TCP connections, listeners and UDP sockets. `State` has the Signals lock, a
// `userClosed` flag and an `err` under it; `release` gives its control block
// back to lwIP on the stack thread.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "stack_impl.hpp"

namespace netstack::detail {

// The stack closes under the socket: its users get errClosed() from now on.
template <class State>
void failClosed(State& st) {
  st.change([&] {
    if (!st.err) st.err = errClosed();
  });
}

// Close: the first call marks the socket closed (waking its waiters) and
// releases it on the stack thread; later calls give errClosed().
template <class State, class Release>
boost::asio::awaitable<base::Result<void>> closeByUser(std::shared_ptr<Stack::Impl> impl, std::shared_ptr<State> st,
                                                       Release release) {
  bool first = false;
  st->change([&] { first = !std::exchange(st->userClosed, true); });
  if (!first) co_return base::fail(errClosed());
  auto released = impl->call<bool>(
      [st, release] {
        release(*st);
        return true;
      },
      true);
  co_await std::move(released);
  co_return base::Result<void>();
}

// A socket dropped without Close is still released.
template <class State, class Release>
void releaseIfOpen(Stack::Impl& impl, const std::shared_ptr<State>& st, Release release) {
  const bool open = st->locked([&] { return !std::exchange(st->userClosed, true); });
  if (open) impl.post([st, release] { release(*st); });
}

}  // namespace netstack::detail
