#include "protocol/file_credit.hpp"

#include "base/context_asio.hpp"

namespace protocol {

boost::asio::awaitable<base::Result<void>> FileCredit::Reserve(base::Context ctx, std::int64_t n) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (err_) co_return base::fail(*err_);
      if (sent_ == acked_ || sent_ + n - acked_ <= window_) {
        sent_ += n;
        co_return base::Result<void>();
      }
    }
    auto woken = co_await base::awaitTake(ctx, wake_);
    if (!woken) co_return base::fail(ctx.err().value_or(base::errCanceled));
  }
}

bool FileCredit::Ack(std::int64_t total) {
  {
    std::lock_guard lock(mu_);
    if (total < acked_ || total > sent_) return false;
    acked_ = total;
  }
  kick();
  return true;
}

void FileCredit::Fail(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  kick();
}

std::int64_t FileCredit::InFlight() const {
  std::lock_guard lock(mu_);
  return sent_ - acked_;
}

}  // namespace protocol
