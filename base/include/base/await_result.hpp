#pragma once
// Runs one awaitable operation to its end from a blocking caller, on a
// private one-thread loop of the calling thread, so that callers on several
// threads never share an executor. The caller must not be the thread of a
// loop the operation itself waits on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "base/context_asio.hpp"
#include "base/error.hpp"

namespace base {

template <class V>
Result<V> awaitResult(boost::asio::awaitable<Result<V>> op) {
  boost::asio::io_context io(1);
  std::optional<Result<V>> out;
  boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr ep, Result<V> got) {
    if (ep) {
      out.emplace(fail(detail::errorFromException(ep)));
    } else {
      out.emplace(std::move(got));
    }
  });
  io.run();
  if (!out) return fail("islem tamamlanmadi");
  return std::move(*out);
}

}  // namespace base
