#include "flow/write_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "base/context_asio.hpp"
#include "flow/local_conn.hpp"

namespace agent {

const base::Error errQueueClosed = base::Error::named("yazma kuyrugu kapali");
const base::Error errQueueFull =
    base::Error::named("yazma kuyrugu doldu (yerel servis veriyi yeterince hizli almiyor)");
const base::Error errLocalWriteTimeout = base::Error::named("yerel servise yazim zaman asimina ugradi");

writeQueue::writeQueue(boost::asio::any_io_executor ex, writeFn write, finFn fin, failFn onFail, FlowTimings timings)
    : ex_(std::move(ex)),
      write_(std::move(write)),
      fin_(std::move(fin)),
      onFail_(std::move(onFail)),
      timeout_(timings.LocalWrite) {}

std::shared_ptr<writeQueue> writeQueue::start(boost::asio::any_io_executor ex, writeFn write, finFn fin, failFn onFail,
                                              FlowTimings timings) {
  auto q = std::make_shared<writeQueue>(ex, std::move(write), std::move(fin), std::move(onFail), timings);
  boost::asio::co_spawn(ex, run(q), boost::asio::detached);
  return q;
}

base::Result<void> writeQueue::push(base::Bytes b) {
  if (done_.fired()) return base::fail(errQueueClosed);
  const auto n = static_cast<std::int64_t>(b.size());
  if (queued_.fetch_add(n, std::memory_order_relaxed) + n > maxBytes) {
    queued_.fetch_sub(n, std::memory_order_relaxed);
    fail(errQueueFull);
    return base::fail(errQueueFull);
  }
  if (!ch_.tryPush(wqItem{std::move(b), false})) {
    queued_.fetch_sub(n, std::memory_order_relaxed);
    fail(errQueueFull);
    return base::fail(errQueueFull);
  }
  return {};
}

void writeQueue::finish() {
  if (finished_.exchange(true)) return;
  if (!ch_.tryPush(wqItem{{}, true})) fail(errQueueFull);
}

void writeQueue::stop() { done_.fire(); }

void writeQueue::fail(base::Error err) {
  if (failed_.exchange(true)) return;
  stop();
  if (!onFail_) return;
  boost::asio::post(ex_, [onFail = onFail_, err = std::move(err)] { onFail(err); });
}

boost::asio::awaitable<void> writeQueue::run(std::shared_ptr<writeQueue> self) {
  for (;;) {
    auto item = co_await base::awaitPop(self->done_.context(), self->ch_);
    if (!item) co_return;
    if (item->fin) {
      if (self->fin_) {
        try {
          co_await self->fin_();
        } catch (const std::exception&) {
          // Ending the write side is best effort; the data already went out.
        }
      }
      continue;
    }
    const auto n = static_cast<std::int64_t>(item->b.size());
    base::Result<void> written;
    try {
      written = co_await self->write_(item->b, self->timeout_);
    } catch (const std::exception& e) {
      written = base::fail(e.what());
    }
    self->queued_.fetch_sub(n, std::memory_order_relaxed);
    if (!written) {
      if (!self->done_.fired()) self->fail(isTimeoutErr(written.error()) ? errLocalWriteTimeout : written.error());
      co_return;
    }
  }
}

}  // namespace agent
