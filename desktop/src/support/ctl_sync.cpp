// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "support/ctl_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace desktop {

namespace {

template <class T>
T runToEnd(boost::asio::awaitable<T> op, T onException) {
  boost::asio::io_context io(1);
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr ep, T value) {
    if (!ep) out = std::move(value);
  });
  io.run();
  return out ? std::move(*out) : std::move(onException);
}

}  // namespace

localctl::Found findAgent(std::vector<localctl::Endpoint> candidates, const localctl::Timings& timings) {
  return runToEnd(localctl::Find(std::move(candidates), timings),
                  localctl::Found{std::nullopt, std::nullopt, base::Error("kontrol soketi sorgusu basarisiz")});
}

localctl::Reply callAgent(const localctl::Endpoint& endpoint, std::string_view op, const localctl::Timings& timings) {
  localctl::Request request{.Op = std::string(op)};
  return runToEnd(localctl::Call(endpoint, std::move(request), timings),
                  localctl::Reply{{}, base::Error("kontrol soketi sorgusu basarisiz")});
}

}  // namespace desktop
