#pragma once
// XCB writes to its socket with plain writev: to a server that has gone, the
// write raises SIGPIPE, whose default action ends the whole process. While a
// guard lives, SIGPIPE is held back for this thread, and one raised meanwhile
// is taken off the thread's pending set, so the write fails with EPIPE alone
// and XCB reports a broken connection.
#include <signal.h>

namespace capture {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool pendingBefore_ = false;
};

}  // namespace capture
