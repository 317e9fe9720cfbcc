#pragma once
// The tasks of one link, counted so that teardown can wait for them: a task
// spawned through the group holds the count until it ends, on whatever
// executor it runs. A task that throws is logged, never lost silently, and
// may name what to do about it (answer the request it served, close its tunnel).
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/duration.hpp"
#include "base/log.hpp"

namespace agent::session {

class taskGroup : public std::enable_shared_from_this<taskGroup> {
 public:
  // A held count; the group's count drops when the last copy goes.
  using token = std::shared_ptr<void>;
  token hold();
  std::size_t running() const noexcept { return running_.load(); }

  // Resumes once every task has ended or `grace` has passed; true when all ended.
  boost::asio::awaitable<bool> wait(base::Duration grace);

 private:
  void release();
  std::atomic<std::size_t> running_{0};
  std::mutex mu_;
  std::function<void()> onIdle_;
};

// Runs `body` (a callable returning awaitable<void>) as a task on `ex`,
// counted by `group` when one is given. An exception that escapes the body is
// logged with `what` and then handed to `onThrow` (when set).
template <class Body>
void spawnTask(const boost::asio::any_io_executor& ex, const std::shared_ptr<taskGroup>& group, base::Logger log,
               std::string what, Body body, std::function<void(const std::string& error)> onThrow = {}) {
  taskGroup::token held = group ? group->hold() : nullptr;
  boost::asio::co_spawn(
      ex,
      [body = std::move(body), log = std::move(log), what = std::move(what), onThrow = std::move(onThrow),
       held = std::move(held)]() mutable -> boost::asio::awaitable<void> {
        std::string error;
        try {
          co_await body();
          co_return;
        } catch (const std::exception& e) {
          error = e.what();
        }
        log.error(what, "hata", error);
        if (onThrow) onThrow(error);
      },
      boost::asio::detached);
}

}  // namespace agent::session
