#include "screen/session_thread.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/worker_pool.hpp"

namespace agent::screen {

namespace asio = boost::asio;

namespace {

// A thread that is joined by whoever lets go of it last: the worker pool
// once the body is done, or, when the pool dropped that job at the
// process's end, this destructor. The thread itself, when it is the last,
// is about to return and lets go of itself.
struct joinedThread {
  std::thread t;
  ~joinedThread() {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
};

}  // namespace

void startSessionThread(session::taskGroup::token held, std::function<void()> body) {
  auto box = std::make_shared<joinedThread>();
  std::promise<void> placed;
  auto ready = placed.get_future();
  box->t = std::thread([box, held = std::move(held), body = std::move(body), ready = std::move(ready)]() mutable {
    ::pthread_setname_np(::pthread_self(), std::string(sessionThreadName).c_str());
    ready.wait();
    body();
    body = nullptr;
    held.reset();
    asio::post(base::workerPool(), [box] {
      if (box->t.joinable()) box->t.join();
    });
    box.reset();
  });
  placed.set_value();
}

bool sleepUntil(const base::Context& ctx, std::chrono::steady_clock::time_point until) {
  struct waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<waker>();
  auto reg = ctx.onCancel([w] {
    {
      std::lock_guard lock(w->mu);
      w->woken = true;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait_until(lock, until, [&] { return w->woken; });
  return !w->woken && !ctx.done();
}

namespace {

bool runsHere(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* st = ex.target<asio::strand<asio::io_context::executor_type>>()) return st->running_in_this_thread();
  if (const auto* any = ex.target<asio::strand<asio::any_io_executor>>()) return any->running_in_this_thread();
  return false;
}

}  // namespace

base::Result<void> awaitOnLink(const asio::any_io_executor& ex, const base::Context& ctx,
                               std::function<asio::awaitable<base::Result<void>>()> op) {
  if (runsHere(ex)) return base::fail(std::string(ioThreadRefusal));
  struct outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<void>> result;
    bool cancelled = false;
  };
  auto out = std::make_shared<outcome>();
  asio::co_spawn(ex, std::move(op), [out](std::exception_ptr ep, base::Result<void> r) {
    {
      std::lock_guard lock(out->mu);
      if (ep) {
        out->result.emplace(base::fail("gonderim beklenmedik sekilde bitti"));
      } else {
        out->result.emplace(std::move(r));
      }
    }
    out->cv.notify_all();
  });
  auto reg = ctx.onCancel([out] {
    {
      std::lock_guard lock(out->mu);
      out->cancelled = true;
    }
    out->cv.notify_all();
  });
  std::unique_lock lock(out->mu);
  out->cv.wait(lock, [&] { return out->result.has_value() || out->cancelled; });
  if (out->result) return std::move(*out->result);
  return base::fail(ctx.err().value_or(base::errCanceled));
}

}  // namespace agent::screen
