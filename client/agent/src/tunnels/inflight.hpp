#pragma once
// One proxied HTTP request in progress: the pipe its body travels through,
// the queue and grant that feed it, and how it is cancelled.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "flow/body_grant.hpp"
#include "flow/write_queue.hpp"
#include "tunnels/body_pipe.hpp"
#include "tunnels/tunnel_stats.hpp"

namespace agent::tunnels {

class originLanes;

struct inflight {
  // bodyW and bodyR: the write end is fed by `q`, the origin client reads the other.
  std::shared_ptr<bodyPipe> body;
  base::CancelFunc cancel;
  std::shared_ptr<writeQueue> q;     // only when the request has a body
  std::shared_ptr<bodyGrant> grant;  // only when the service asked for body credit
  std::string tunnelID;
  tunnelMeter meter;  // the tunnel's counters, when the link configured it
  std::atomic<bool> serverCanceled{false};
  // Request body bytes that came from the service, for the lane choice.
  std::atomic<std::int64_t> bodyIn{0};
  // The lane whose thread talks to the local service; none: the link's own.
  originLanes* lanes = nullptr;
  std::size_t lane = 0;

  // Stops the queue, kills the grant and closes the pipe's write end with
  // `err` (none: the normal end of the body). Acts once.
  void closeBody(std::optional<base::Error> err) {
    if (bodyClosed_.exchange(true)) return;
    if (q) q->stop();
    if (grant) grant->kill();
    body->closeWrite(std::move(err));
  }

  // Why forwarding the body failed, when it did.
  void setFailMsg(std::string msg) {
    std::lock_guard lock(failMu_);
    failMsg_ = std::move(msg);
  }
  std::optional<std::string> failMsg() const {
    std::lock_guard lock(failMu_);
    return failMsg_;
  }

 private:
  std::atomic<bool> bodyClosed_{false};
  mutable std::mutex failMu_;
  std::optional<std::string> failMsg_;
};

}  // namespace agent::tunnels
