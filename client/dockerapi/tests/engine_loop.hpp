#pragma once
// One event loop for a test's engine client: each call runs one coroutine
// to its end, and the client's pool lives on between calls.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace dockerapi::testing {

class EngineLoop {
 public:
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs until `op` is done; the pool's idle timer does not hold it up.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return result.get();
  }

 private:
  boost::asio::io_context io_;
};

// A value the test sets and the engine's thread reads while it answers.
template <class T>
class Shared {
 public:
  explicit Shared(T v) : v_(std::move(v)) {}
  void set(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }
  T get() const {
    std::lock_guard lock(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  T v_;
};

// Sets an environment variable for one scope (unset: empty optional).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace dockerapi::testing
