#pragma once
// The link's transport under TLS and WebSocket framing. While corked, what
// the layers above write is only collected, and uncorking hands it to the
// socket in one write: the link's writer corks around each batch of queued
// messages, so a burst of requests costs one system call and one wake-up of
// the agent rather than one per message. A write outside a cork (a pong the
// reader answers, the close handshake) completes once its bytes were written.
//
// Everything runs on the link's thread, one handler at a time.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace service {

template <class NextLayer>
class CorkStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using lowest_layer_type = boost::beast::lowest_layer_type<NextLayer>;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <class... Args>
  explicit CorkStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return boost::beast::get_lowest_layer(next_); }
  const lowest_layer_type& lowest_layer() const noexcept { return boost::beast::get_lowest_layer(next_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, const ConstBuffers& bufs) { take(std::move(handler), bufs); }, token, buffers);
  }

  // From now on writes only collect their bytes and complete at once.
  void cork() noexcept { corked_ = true; }

  // From now on what the layers above write is dropped, as a peer that
  // stopped would never send it: writes complete at once and nothing more
  // reaches the socket. Bytes already collected still go.
  void freeze() noexcept { frozen_ = true; }

  // Ends the cork; completes once everything collected so far was written.
  template <class Token>
  auto async_uncork(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler) {
          corked_ = false;
          wait(std::move(handler), 0);
        },
        token);
  }

 private:
  struct Waiter {
    Handler handler;
    std::size_t bytes;
  };

  template <class ConstBuffers>
  void take(Handler handler, const ConstBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (failed_) {
      complete(std::move(handler), failed_, 0);
      return;
    }
    if (frozen_) {
      complete(std::move(handler), {}, n);
      return;
    }
    const std::size_t at = collected_.size();
    collected_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(collected_.data() + at, n), buffers);
    if (corked_)
      // Never from inside the initiation: the layer above is not ready to be re-entered.
      complete(std::move(handler), {}, n);
    else
      wait(std::move(handler), n);
  }

  // Completes `handler` once the bytes collected so far were written.
  void wait(Handler handler, std::size_t bytes) {
    if (failed_) {
      complete(std::move(handler), failed_, 0);
      return;
    }
    if (collected_.empty()) {
      // Whatever came before is written already or on its way.
      if (writing_)
        outWaiters_.push_back({std::move(handler), bytes});
      else
        complete(std::move(handler), {}, bytes);
      return;
    }
    waiting_.push_back({std::move(handler), bytes});
    if (!writing_) flush();
  }

  void flush() {
    writing_ = true;
    std::swap(out_, collected_);
    std::swap(outWaiters_, waiting_);
    boost::asio::async_write(next_, boost::asio::buffer(out_),
                             [this](boost::system::error_code ec, std::size_t) { written(ec); });
  }

  void written(boost::system::error_code ec) {
    writing_ = false;
    out_.clear();
    if (ec) failed_ = ec;
    auto done = std::move(outWaiters_);
    outWaiters_.clear();
    for (auto& w : done) complete(std::move(w.handler), ec, ec ? 0 : w.bytes);
    // Only a waiter starts a write: it keeps this stream's owner alive until
    // the write is over. Bytes of a cork wait for its end.
    if (!waiting_.empty()) {
      if (failed_) {
        auto failed = std::move(waiting_);
        waiting_.clear();
        for (auto& w : failed) complete(std::move(w.handler), failed_, 0);
      } else {
        flush();
      }
    }
  }

  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    boost::asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(handler), ec, n));
  }

  NextLayer next_;
  std::string collected_;  // written by the layers above, not yet handed to the socket
  std::string out_;        // being written
  std::vector<Waiter> waiting_;     // complete after the write of `collected_`
  std::vector<Waiter> outWaiters_;  // complete after the write of `out_`
  bool corked_ = false;
  bool frozen_ = false;
  bool writing_ = false;
  boost::system::error_code failed_;
};

// The WebSocket layer tears a plain connection down through these (found by
// argument-dependent lookup); the cork adds nothing to a shutdown.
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

}  // namespace service
