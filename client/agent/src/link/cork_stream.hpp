#pragma once
// A wrapper of a transport stream that can collect everything the layers
// above produce (WebSocket framing, TLS records) and send it in one write.
// It sits directly on the TCP socket, under TLS when there is TLS. Reads are
// taken from the socket in large pieces: TLS asks for one record at a time,
// and a busy link would otherwise cost a system call (and often a poll) per
// 16 KiB.
//
// All operations run on the stream's executor, one handler at a time (the
// link's io_context thread); nothing here locks.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace agent::link {

// A buffer that grew beyond this is given back after use; a smaller one stays
// for the next batch.
inline constexpr std::size_t kCorkKeepCapacity = 1 << 20;
// Bytes that the layers above may add while a flush is on the wire (control
// frames answered by the reader, TLS records of the read side). A peer that
// pushes more than this without reading ours is not served.
inline constexpr std::size_t kCorkPendingLimit = 1 << 20;
// What one read of the transport asks for when the layer above wants less.
inline constexpr std::size_t kReadAhead = 256 * 1024;

template <class NextLayer>
class CorkStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using lowest_layer_type = typename NextLayer::lowest_layer_type;

  template <class... Args>
  explicit CorkStream(Args&&... args)
      : next_(std::forward<Args>(args)...), drained_(next_.get_executor()), deadline_(next_.get_executor()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.lowest_layer(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) { initiateRead(std::move(handler), bufs); }, token,
        buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) { initiateWrite(std::move(handler), bufs); }, token,
        buffers);
  }

  // From now on writes only collect their bytes.
  void cork() noexcept { corked_ = true; }
  bool corked() const noexcept { return corked_; }

  // Sends everything collected in one write, bounded by `timeout`. Bytes that
  // the layers above add meanwhile follow in a second write.
  boost::asio::awaitable<base::Result<void>> uncork(std::chrono::nanoseconds timeout) {
    namespace asio = boost::asio;
    corked_ = false;
    if (buf_.size() == 0) co_return base::Result<void>();
    flushing_ = true;
    // The deadline is a timer on this executor, not a base::Context: a batch
    // is flushed many thousand times a second and must not wake another thread.
    const auto deadline = asio::steady_timer::clock_type::now() +
                          std::chrono::duration_cast<asio::steady_timer::duration>(timeout);
    // A direct write that began before the batch must leave first, or the two
    // would interleave on the wire.
    while (directInFlight_ > 0) {
      drained_.expires_at(deadline);
      auto [ec] = co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec && directInFlight_ > 0) {
        finishFlush();
        co_return base::fail(base::errDeadlineExceeded);
      }
    }
    while (buf_.size() > 0) {
      ++writes_;
      auto guard = std::make_shared<DeadlineGuard>();
      deadline_.expires_at(deadline);
      deadline_.async_wait([guard](boost::system::error_code ec) {
        if (!ec && !guard->finished) {
          guard->expired = true;
          guard->signal.emit(asio::cancellation_type::terminal);
        }
      });
      auto [ec, n] = co_await asio::async_write(
          next_, buf_.data(), asio::bind_cancellation_slot(guard->signal.slot(), asio::as_tuple(asio::use_awaitable)));
      guard->finished = true;
      deadline_.cancel();
      if (ec) {
        finishFlush();
        if (guard->expired) co_return base::fail(base::errDeadlineExceeded);
        co_return base::fail(base::Error(ec.message()));
      }
      buf_.consume(buf_.size());
      if (pending_.size() > 0) std::swap(buf_, pending_);
    }
    finishFlush();
    co_return base::Result<void>();
  }

  // Ends the cork and drops what was collected.
  void uncorkDiscard() noexcept {
    corked_ = false;
    reset(buf_);
  }

  // Writes handed to the transport: one per flush, one per direct write.
  std::uint64_t transportWrites() const noexcept { return writes_.load(std::memory_order_relaxed); }
  std::size_t bufferCapacity() const noexcept { return buf_.capacity(); }

 private:
  // A completion that wraps the caller's handler keeps its executor,
  // cancellation slot and allocator.
  template <class Handler>
  struct WrappedHandler {
    CorkStream* self;
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler, typename NextLayer::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, self->next_.get_executor());
    }
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(handler);
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }
  };

  // Completes a direct write and lets a waiting flush go.
  template <class Handler>
  struct DirectDone : WrappedHandler<Handler> {
    void operator()(boost::system::error_code ec, std::size_t n) {
      if (--this->self->directInFlight_ == 0) this->self->drained_.cancel();
      std::move(this->handler)(ec, n);
    }
  };

  // Completes a read into the read-ahead buffer: hands the caller what fits.
  template <class Handler, class MutableBuffers>
  struct ReadDone : WrappedHandler<Handler> {
    MutableBuffers buffers;

    void operator()(boost::system::error_code ec, std::size_t n) {
      this->self->readEnd_ = n;
      // Bytes that came with an error are delivered first; the error recurs on the next read.
      if (n == 0) {
        std::move(this->handler)(ec, 0);
        return;
      }
      std::move(this->handler)(boost::system::error_code(), this->self->takeAhead(buffers));
    }
  };

  template <class MutableBuffers>
  std::size_t takeAhead(const MutableBuffers& buffers) {
    namespace asio = boost::asio;
    const std::size_t n =
        asio::buffer_copy(buffers, asio::const_buffer(readAhead_.get() + readBegin_, readEnd_ - readBegin_));
    readBegin_ += n;
    if (readBegin_ == readEnd_) readBegin_ = readEnd_ = 0;
    return n;
  }

  template <class Handler, class MutableBuffers>
  void initiateRead(Handler handler, const MutableBuffers& buffers) {
    namespace asio = boost::asio;
    // A read of nothing completes at once, as on a socket: TLS uses one to
    // complete an operation that needed no I/O.
    if (readEnd_ > readBegin_ || asio::buffer_size(buffers) == 0) {
      const std::size_t n = takeAhead(buffers);
      asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(handler), boost::system::error_code(), n));
      return;
    }
    if (asio::buffer_size(buffers) >= kReadAhead) {
      next_.async_read_some(buffers, std::move(handler));
      return;
    }
    if (!readAhead_) readAhead_ = std::make_unique<std::uint8_t[]>(kReadAhead);
    next_.async_read_some(asio::mutable_buffer(readAhead_.get(), kReadAhead),
                          ReadDone<Handler, MutableBuffers>{{this, std::move(handler)}, buffers});
  }

  template <class Handler, class ConstBuffers>
  void initiateWrite(Handler handler, const ConstBuffers& buffers) {
    namespace asio = boost::asio;
    if (corked_ || flushing_) {
      auto& target = flushing_ ? pending_ : buf_;
      const std::size_t n = asio::buffer_size(buffers);
      boost::system::error_code ec;
      if (flushing_ && pending_.size() + n > kCorkPendingLimit) {
        ec = asio::error::no_buffer_space;
      } else {
        target.commit(asio::buffer_copy(target.prepare(n), buffers));
      }
      // Completing inline would re-enter the layer above from its own initiation.
      asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(handler), ec, ec ? 0 : n));
      return;
    }
    ++directInFlight_;
    ++writes_;
    next_.async_write_some(buffers, DirectDone<Handler>{{this, std::move(handler)}});
  }

  // Shared with the deadline's handler, which may run after the flush ended.
  struct DeadlineGuard {
    boost::asio::cancellation_signal signal;
    bool finished = false;
    bool expired = false;
  };

  void finishFlush() {
    flushing_ = false;
    reset(buf_);
    reset(pending_);
  }

  static void reset(boost::beast::flat_buffer& b) {
    b.clear();
    if (b.capacity() > kCorkKeepCapacity) b = boost::beast::flat_buffer();
  }

  NextLayer next_;
  // Read but not yet taken: readAhead_[readBegin_, readEnd_).
  std::unique_ptr<std::uint8_t[]> readAhead_;
  std::size_t readBegin_ = 0;
  std::size_t readEnd_ = 0;
  boost::asio::steady_timer drained_;
  boost::asio::steady_timer deadline_;
  boost::beast::flat_buffer buf_;
  boost::beast::flat_buffer pending_;
  bool corked_ = false;
  bool flushing_ = false;
  int directInFlight_ = 0;
  std::atomic<std::uint64_t> writes_{0};
};

// The WebSocket layer tears a plain connection down through these (found by
// argument-dependent lookup); the wrapper adds nothing to a shutdown.
template <class NextLayer>
void teardown(boost::beast::role_type role, CorkStream<NextLayer>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CorkStream<NextLayer>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace agent::link
