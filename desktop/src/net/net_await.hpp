#pragma once
// Runs one network operation to its end from a blocking caller: the bound
// operations of App arrive on the shell's threads, the controllers speak
// coroutines. Each call has a private one-thread loop, so callers on several
// threads never share an executor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "base/context_asio.hpp"
#include "base/error.hpp"

namespace desktop {

template <class V>
base::Result<V> awaitResult(boost::asio::awaitable<base::Result<V>> op) {
  boost::asio::io_context io(1);
  std::optional<base::Result<V>> out;
  boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr ep, base::Result<V> got) {
    if (ep) {
      out.emplace(base::fail(base::detail::errorFromException(ep)));
    } else {
      out.emplace(std::move(got));
    }
  });
  io.run();
  if (!out) return base::fail("islem tamamlanmadi");
  return std::move(*out);
}

}  // namespace desktop
