#include "tunnels/body_pipe.hpp"

#include <algorithm>
#include <cstring>

#include "base/context_asio.hpp"
#include "base/scope.hpp"

namespace agent::tunnels {

namespace asio = boost::asio;

const base::Error errClosedPipe = base::Error::named("boru kapali");

bodyPipe::bodyPipe(base::Context ctx) : ctx_(std::move(ctx)) {}

void bodyPipe::wakeLocked(std::function<void()>& who) {
  if (who) who();
}

asio::awaitable<base::Result<void>> bodyPipe::write(base::ByteView bytes) {
  base::AsyncWakeup wake(co_await asio::this_coro::executor);
  std::unique_lock lock(mu_);
  if (writeClosed_) co_return base::fail(errClosedPipe);
  if (readClosed_) co_return base::fail(readErr_.value_or(errClosedPipe));
  if (writing_) co_return base::fail("boru: eszamanli yazim");
  if (bytes.empty()) co_return base::Result<void>();
  pending_ = bytes;
  taken_ = 0;
  writing_ = true;
  wakeWriter_ = wake.notifier();
  wakeLocked(wakeReader_);
  // The caller's bytes must not be touched once this write is over, however it ends.
  auto clear = base::defer([this, &lock] {
    if (!lock.owns_lock()) lock.lock();
    pending_ = {};
    writing_ = false;
    wakeWriter_ = nullptr;
  });
  for (;;) {
    if (taken_ == pending_.size()) co_return base::Result<void>();
    if (readClosed_) co_return base::fail(readErr_.value_or(errClosedPipe));
    if (writeClosed_) co_return base::fail(errClosedPipe);
    wake.reset();
    lock.unlock();
    co_await wake.wait();
    lock.lock();
  }
}

asio::awaitable<base::Result<std::size_t>> bodyPipe::read(std::span<std::uint8_t> buf) {
  base::AsyncWakeup wake(co_await asio::this_coro::executor);
  auto onCancel = ctx_.onCancel(wake.notifier());
  std::unique_lock lock(mu_);
  wakeReader_ = wake.notifier();
  auto clear = base::defer([this, &lock] {
    if (!lock.owns_lock()) lock.lock();
    wakeReader_ = nullptr;
  });
  for (;;) {
    if (readClosed_) co_return base::fail(errClosedPipe);
    if (writeClosed_) {
      if (writeErr_) co_return base::fail(*writeErr_);
      co_return std::size_t{0};
    }
    if (writing_ && taken_ < pending_.size()) {
      if (buf.empty()) co_return std::size_t{0};
      const std::size_t n = std::min(buf.size(), pending_.size() - taken_);
      std::memcpy(buf.data(), pending_.data() + taken_, n);
      taken_ += n;
      if (taken_ == pending_.size()) wakeLocked(wakeWriter_);
      co_return n;
    }
    if (ctx_.done()) co_return base::fail(ctx_.cause().value_or(base::errCanceled));
    wake.reset();
    lock.unlock();
    co_await wake.wait();
    lock.lock();
  }
}

void bodyPipe::closeWrite(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  wakeLocked(wakeReader_);
  wakeLocked(wakeWriter_);
}

void bodyPipe::closeRead(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  readErr_ = std::move(err);
  wakeLocked(wakeReader_);
  wakeLocked(wakeWriter_);
}

}  // namespace agent::tunnels
