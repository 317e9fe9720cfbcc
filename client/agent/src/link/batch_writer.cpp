#include "link/batch_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/sprintf.hpp"

namespace agent::link {

namespace asio = boost::asio;

std::shared_ptr<BatchWriter> BatchWriter::make(std::shared_ptr<BatchSink> sink, WriterLimits limits) {
  return std::make_shared<BatchWriter>(std::move(sink), limits);
}

BatchWriter::BatchWriter(std::shared_ptr<BatchSink> sink, WriterLimits limits)
    : sink_(std::move(sink)), limits_(limits) {}

asio::awaitable<base::Result<void>> BatchWriter::write(base::Context ctx, MessageKind kind, base::ByteView data,
                                                       std::chrono::nanoseconds timeout, bool urgent) {
  if (ctx.done()) co_return base::fail(*ctx.err());
  Pending message{{kind, data}, {}, data.size(), timeout, urgent, nullptr};
  auto outcome = co_await enqueue(message);
  co_return outcome;
}

asio::awaitable<base::Result<void>> BatchWriter::writeGroup(base::Context ctx, std::vector<MessagePart> parts,
                                                            std::chrono::nanoseconds timeout, bool urgent) {
  if (ctx.done()) co_return base::fail(*ctx.err());
  if (parts.empty()) co_return base::Result<void>();
  std::size_t bytes = 0;
  for (const auto& part : parts) bytes += part.data.size();
  const MessagePart first = parts.front();
  parts.erase(parts.begin());
  Pending message{first, std::move(parts), bytes, timeout, urgent, nullptr};
  auto outcome = co_await enqueue(message);
  co_return outcome;
}

// Not a coroutine of its own: `message` lives in the caller's frame until the
// outcome is in, and g++ 12 mishandles temporaries with destructors that
// live across a suspension.
asio::awaitable<base::Result<void>> BatchWriter::enqueue(Pending& message) {
  auto initiation = [self = shared_from_this(), &message](auto handler) {
    // The sender's loop must not run out of work while its message waits.
    asio::any_io_executor home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    message.complete = [handler = std::move(handler), home](base::Result<void> outcome) mutable {
      asio::post(home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    };
    self->submit(std::move(message));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(base::Result<void>)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

bool BatchWriter::mustWaitLocked(const Pending& message) const {
  return !message.urgent && queued_ > 0 && queued_ + message.bytes > limits_.waitThreshold;
}

void BatchWriter::submit(Pending message) {
  Outcomes outcomes;
  bool startDrain = false;
  {
    std::lock_guard lock(mu_);
    if (err_) {
      outcomes.emplace_back(std::move(message), base::fail(*err_));
    } else if (mustWaitLocked(message)) {
      waiting_.push_back(std::move(message));
    } else {
      if (message.urgent) {
        urgent_.push_back(std::move(message));
      } else {
        queued_ += message.bytes;
        normal_.push_back(std::move(message));
      }
      if (!writing_) writing_ = startDrain = true;
    }
  }
  deliver(outcomes);
  if (startDrain) {
    asio::co_spawn(sink_->executor(), [self = shared_from_this()]() { return self->drain(); }, asio::detached);
  }
}

void BatchWriter::close(base::Error err) {
  Outcomes outcomes;
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
    while (!waiting_.empty()) {
      outcomes.emplace_back(std::move(waiting_.front()), base::fail(*err_));
      waiting_.pop_front();
    }
  }
  deliver(outcomes);
}

void BatchWriter::takeBatchLocked(std::vector<Pending>& batch) {
  while (!urgent_.empty()) {
    batch.push_back(std::move(urgent_.front()));
    urgent_.pop_front();
  }
  std::size_t taken = 0;
  bool first = true;
  while (!normal_.empty()) {
    const std::size_t size = normal_.front().bytes;
    // The first ordinary message goes whatever its size.
    if (!first && taken + size > limits_.batchLimit) break;
    first = false;
    taken += size;
    queued_ -= size;
    batch.push_back(std::move(normal_.front()));
    normal_.pop_front();
  }
}

// Every waiter re-checks its own condition, in arrival order, as each would
// on being woken; one that still does not fit keeps waiting.
void BatchWriter::admitWaitersLocked() {
  std::deque<Pending> still;
  while (!waiting_.empty()) {
    if (mustWaitLocked(waiting_.front())) {
      still.push_back(std::move(waiting_.front()));
    } else {
      queued_ += waiting_.front().bytes;
      normal_.push_back(std::move(waiting_.front()));
    }
    waiting_.pop_front();
  }
  waiting_ = std::move(still);
}

void BatchWriter::failAllLocked(const base::Error& err, Outcomes& out) {
  for (auto* lane : {&urgent_, &normal_, &waiting_}) {
    while (!lane->empty()) {
      out.emplace_back(std::move(lane->front()), base::fail(err));
      lane->pop_front();
    }
  }
  queued_ = 0;
}

void BatchWriter::deliver(Outcomes& outcomes) {
  for (auto& [message, outcome] : outcomes) message.complete(std::move(outcome));
  outcomes.clear();
}

asio::awaitable<base::Result<void>> BatchWriter::flush(const std::vector<Pending>& batch) {
  if (sink_->corkable()) {
    sink_->cork();
    for (const auto& message : batch) {
      for (std::size_t i = 0; i <= message.rest.size(); ++i) {
        const auto& part = i == 0 ? message.first : message.rest[i - 1];
        auto written = co_await sink_->writeMessage(part.kind, part.data, std::nullopt);
        if (!written) {
          sink_->uncorkDiscard();
          co_return written;
        }
      }
    }
    co_return co_await sink_->uncork(limits_.uncorkTimeout);
  }
  for (const auto& message : batch) {
    for (std::size_t i = 0; i <= message.rest.size(); ++i) {
      const auto& part = i == 0 ? message.first : message.rest[i - 1];
      auto written = co_await sink_->writeMessage(part.kind, part.data, message.timeout);
      if (!written) co_return written;
    }
  }
  co_return base::Result<void>();
}

asio::awaitable<void> BatchWriter::drain() {
  std::vector<Pending> batch;
  Outcomes outcomes;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (err_) {
        failAllLocked(*err_, outcomes);
        writing_ = false;
      } else if (urgent_.empty() && normal_.empty()) {
        writing_ = false;
      } else {
        takeBatchLocked(batch);
        admitWaitersLocked();
      }
    }
    if (batch.empty()) {
      deliver(outcomes);
      co_return;
    }

    base::Result<void> flushed;
    try {
      flushed = co_await flush(batch);
    } catch (const std::exception& e) {
      flushed = base::fail(e.what());
    }

    {
      std::lock_guard lock(mu_);
      if (!flushed) {
        if (!err_) err_ = base::errorf("sunucuya yazim basarisiz: %w", flushed.error());
        for (auto& message : batch) outcomes.emplace_back(std::move(message), base::fail(*err_));
        failAllLocked(*err_, outcomes);
        writing_ = false;
      } else {
        for (auto& message : batch) outcomes.emplace_back(std::move(message), base::Result<void>());
      }
    }
    batch.clear();
    deliver(outcomes);
    if (!flushed) {
      sink_->closeNow();
      co_return;
    }
  }
}

std::size_t BatchWriter::queuedBytes() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::size_t BatchWriter::waitingForRoom() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::optional<base::Error> BatchWriter::error() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace agent::link
