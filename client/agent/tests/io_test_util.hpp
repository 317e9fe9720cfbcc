#pragma once
// Runs one coroutine on a test's io_context to its end and hands back its result.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <utility>

namespace iotest {

// Results such as sockets have no empty state, which co_spawn's future would need.
template <class T>
boost::asio::awaitable<void> storeInto(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs `op` and everything it starts until the io_context has no more work.
template <class T>
T runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.restart();
    io.run();
    f.get();
  } else {
    std::optional<T> out;
    auto f = boost::asio::co_spawn(io, storeInto(std::move(op), out), boost::asio::use_future);
    io.restart();
    io.run();
    f.get();
    return std::move(*out);
  }
}

}  // namespace iotest
