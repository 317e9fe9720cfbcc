#include "sigpipe_guard.hpp"

#include <pthread.h>

#include <ctime>

namespace capture {
namespace {

sigset_t pipeOnly() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

bool pipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t block = pipeOnly();
  pthread_sigmask(SIG_BLOCK, &block, &old_);
  pendingBefore_ = pipePending();  // someone else's: left alone
}

SigpipeGuard::~SigpipeGuard() {
  if (!pendingBefore_ && pipePending()) {
    const sigset_t pipe = pipeOnly();
    const timespec now{0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace capture
