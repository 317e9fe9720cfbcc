#pragma once
// Runs one Agent on a thread of its own against the in-process stand-in
// service and records what it reports.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "service/service.hpp"

namespace agent::testing {

using namespace std::chrono_literals;

// Timings small enough that no test waits for a product-scale duration.
inline Timings fastTimings() {
  Timings t;
  t.BackoffStart = 20ms;
  t.BackoffMax = 80ms;
  t.KeyInUseLimit = 300ms;
  t.LongConnection = 10s;
  t.CleanCloseBase = 30ms;
  t.CleanCloseSpread = 60ms;
  t.Dial = 2s;
  t.HelloSend = 2s;
  t.AckRead = 2s;
  t.MinIdle = 10s;
  t.KeepaliveEvery = 1h;
  return t;
}

class runningAgent {
 public:
  // `beforeRun` sees the agent after it is made and before Run starts.
  explicit runningAgent(Options o, std::function<void(Agent&)> beforeRun = {}) {
    sink_ = std::make_shared<base::MemorySink>();
    base::LoggerOptions lo;
    lo.sink = sink_;
    lo.level = std::make_shared<base::LevelVar>(base::Level::Debug);
    o.Log = base::Logger(lo);
    o.LogLevel = lo.level;
    auto userStatus = std::move(o.OnStatus);
    o.OnStatus = [this, userStatus](const Status& s) {
      if (userStatus) userStatus(s);
      std::lock_guard lock(mu_);
      statuses_.push_back(s);
      cv_.notify_all();
    };
    auto userWait = std::move(o.timings.OnWait);
    o.timings.OnWait = [this, userWait](base::Duration d) {
      if (userWait) userWait(d);
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      cv_.notify_all();
    };
    agent_ = std::make_unique<Agent>(std::move(o));
    if (beforeRun) beforeRun(*agent_);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      auto r = agent_->Run(ctx);
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  ~runningAgent() { stop(); }

  Agent& agent() { return *agent_; }

  // Cancels Run and waits for it to return.
  base::Result<void> stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return result_ ? *result_ : base::Result<void>();
  }

  // The first status (after those already seen by earlier calls) that matches.
  std::optional<Status> awaitStatus(const std::function<bool(const Status&)>& match,
                                    std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    std::optional<Status> found;
    cv_.wait_for(lock, timeout, [&] {
      for (; seen_ < statuses_.size(); ++seen_) {
        if (match(statuses_[seen_])) {
          found = statuses_[seen_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Status> awaitState(std::string_view state, std::chrono::milliseconds timeout = 5s) {
    return awaitStatus([&](const Status& s) { return s.State == state; }, timeout);
  }

  // Run's result once it returned by itself.
  std::optional<base::Result<void>> awaitResult(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    return result_;
  }

  // Back-off waits chosen so far, once there are at least `n`.
  std::vector<base::Duration> awaitWaits(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return waits_.size() >= n; });
    return waits_;
  }

  std::vector<std::string> logLinesWith(std::string_view part) const { return sink_->linesWith(part); }
  bool awaitLog(std::string_view part, std::chrono::milliseconds timeout = 5s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!sink_->linesWith(part).empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::shared_ptr<base::MemorySink> sink_;
  std::unique_ptr<Agent> agent_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> statuses_;
  std::size_t seen_ = 0;
  std::vector<base::Duration> waits_;
  std::optional<base::Result<void>> result_;
};

// Options for an agent pinned to one stand-in, with fast timings; the
// address and token are filled in once the stand-in runs.
inline Options pinnedOptions() {
  Options o;
  o.ServerPinned = true;
  o.timings = fastTimings();
  return o;
}

inline Options optionsFor(const service::Server& srv, std::string token = "test-token") {
  Options o = pinnedOptions();
  o.ServerAddr = srv.hostPort();
  o.Insecure = !srv.tls();
  o.Token = std::move(token);
  return o;
}

inline std::unique_ptr<service::Server> startServer(service::Options so = {}) {
  auto srv = service::Server::start(std::move(so));
  if (!srv) {
    ADD_FAILURE() << "stand-in service: " << srv.error().text();
    return nullptr;
  }
  return std::move(*srv);
}

// An agent linked to a stand-in of its own, and the stand-in's view of the link.
struct linked {
  std::unique_ptr<service::Server> srv;
  std::unique_ptr<runningAgent> agent;
  std::optional<service::Connection> conn;
};

// Starts the stand-in with `so` and an agent with `o` aimed at it, and waits
// until the agent is connected.
inline linked connectAgent(Options o, service::Options so = {}) {
  linked l;
  l.srv = startServer(std::move(so));
  if (!l.srv) return l;
  o.ServerAddr = l.srv->hostPort();
  o.Insecure = !l.srv->tls();
  o.Token = "test-token";
  l.agent = std::make_unique<runningAgent>(std::move(o));
  if (!l.agent->awaitState(StateConnected, 10s)) {
    ADD_FAILURE() << "agent did not connect";
    return l;
  }
  auto c = l.srv->awaitConnection(std::chrono::milliseconds(5000));
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return l;
  }
  l.conn = *c;
  return l;
}

// The next message of `type` decoded into T; none (and no failure) when
// nothing came in time, a test failure when it does not decode.
template <class T>
std::optional<T> awaitRecord(service::Connection& conn, std::string_view type,
                             std::chrono::milliseconds timeout = 10s) {
  auto raw = conn.nextRawOfType(type, timeout);
  if (!raw) return std::nullopt;
  T out;
  EXPECT_TRUE(base::json::decode(*raw, out)) << *raw;
  return out;
}

// Hands the link's messages to `take` until `done` holds or `timeout`
// passes; true when it held.
inline bool takeUntil(service::Connection& c, const std::function<void(const service::Message&)>& take,
                      const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = c.next(std::min(left, std::chrono::milliseconds(50)));
    if (m) take(*m);
  }
  return true;
}

}  // namespace agent::testing
