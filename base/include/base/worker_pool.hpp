#pragma once
// The one bounded pool of threads for blocking and CPU-heavy work (file
// reads, writes, digests and fsync; encoders), so that none of it runs on an
// I/O thread. A coroutine hands a job over and resumes on its own executor:
//
//   auto read = base::offload([fd, buf] { return ::read(fd, buf->data(), buf->size()); });
//   auto n = co_await std::move(read);
//
// (The awaitable is made first, as a named local: g++ 12 mishandles
// temporaries inside a co_await expression.) The job owns what it captures;
// a job that refers into the awaiting coroutine's frame outlives it when the
// coroutine is destroyed while suspended.
// The job runs to its end even when the awaiting coroutine is cancelled, so
// it must not block without bound (no reads of pipes or sockets here).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace base {

// Sized once from the machine: between 2 and 4 threads.
boost::asio::thread_pool& workerPool();

// Not a coroutine itself: co_spawn keeps the callable (and so `fn`) alive until the job is done.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> offload(Fn fn) {
  using T = std::invoke_result_t<Fn&>;
  return boost::asio::co_spawn(
      workerPool().get_executor(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<T> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace base
