#include "process/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/context_asio.hpp"
#include "base/sprintf.hpp"
#include "process/child.hpp"

namespace process {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

const base::Error errTimedOut = base::Error::named("surec zaman asimina ugradi");

std::optional<base::Error> RunResult::failure() const {
  if (killed) return killed;
  if (exit.success()) return std::nullopt;
  return base::Error(exit.text());
}

namespace {

// Our end of a pipe to read, the child's end to hand over and then close.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

base::Result<void> openPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::sprintf("pipe acilamadi: %s", std::strerror(errno)));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

void keep(Output& into, const char* data, std::size_t n, std::size_t limit) {
  const std::size_t room = limit - std::min(limit, into.bytes.size());
  into.bytes.append(data, std::min(n, room));
  if (n > room) into.truncated = true;
}

// Reads to the end of the pipe (or until cancelled), keeping what fits.
asio::awaitable<void> drain(stream_descriptor& pipe, Output& into, std::size_t limit) {
  std::array<char, 16 << 10> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    keep(into, chunk.data(), n, limit);
    if (ec) co_return;
  }
}

asio::awaitable<void> drainAll(stream_descriptor& out, std::optional<stream_descriptor>& err, RunResult& result,
                               std::size_t limit) {
  if (!err) {
    co_await drain(out, result.out, limit);
    co_return;
  }
  co_await (drain(out, result.out, limit) && drain(*err, result.err, limit));
}

asio::awaitable<void> sleepFor(base::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends when the time-out passes; never without one.
asio::awaitable<void> timeOut(base::Duration timeout) {
  co_await sleepFor(timeout.count() > 0 ? timeout : base::Duration::max());
}

asio::awaitable<void> outputComplete(Child& child, stream_descriptor& out, std::optional<stream_descriptor>& err,
                                     RunResult& result, std::size_t limit) {
  co_await (drainAll(out, err, result, limit) && child.ended());
}

asio::awaitable<void> graceAfterEnd(Child& child, base::Duration grace) {
  co_await child.ended();
  co_await sleepFor(grace);
}

}  // namespace

asio::awaitable<base::Result<RunResult>> run(base::Context ctx, Command command, RunOptions options) {
  if (ctx.done()) co_return base::fail(*ctx.err());
  auto ex = co_await asio::this_coro::executor;
  Pipe outPipe;
  Pipe errPipe;
  if (auto r = openPipe(outPipe); !r) co_return base::fail(std::move(r.error()));
  if (!options.mergeStderr) {
    if (auto r = openPipe(errPipe); !r) co_return base::fail(std::move(r.error()));
  }
  StartOptions so;
  so.stdoutFd = outPipe.write;
  so.stderrFd = options.mergeStderr ? outPipe.write : errPipe.write;
  auto child = start(ex, command, so);
  // Only the child may hold the writing ends, or the end of output never comes.
  outPipe.closeWrite();
  errPipe.closeWrite();
  if (!child) co_return base::fail(std::move(child.error()));

  stream_descriptor out(ex, std::exchange(outPipe.read, -1));
  std::optional<stream_descriptor> err;
  if (!options.mergeStderr) err.emplace(ex, std::exchange(errPipe.read, -1));

  RunResult result;
  std::exception_ptr aborted;
  try {
    const auto ending =
        co_await (outputComplete(*child, out, err, result, options.outputLimit) ||
                  graceAfterEnd(*child, options.exitGrace) || timeOut(options.timeout) || base::waitDone(ctx));
    if (ending.index() == 2) result.killed = errTimedOut;
    if (ending.index() == 3) result.killed = ctx.err();
  } catch (...) {
    // Our caller cancelled us: the group is still ours to stop and reap.
    aborted = std::current_exception();
  }
  if (aborted) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  // The child is not reaped yet, so its group id still names its group.
  child->kill();
  result.exit = co_await child->wait();
  if (aborted) std::rethrow_exception(aborted);
  co_return result;
}

}  // namespace process
