#pragma once
// The node's way to the service: the sends of the link it was started on.
// Each returns once its message is written (or has failed), so the node may
// reuse its frame buffers at once.
#include <memory>

#include "session/session_sender.hpp"
#include "wgnet/transport.hpp"

namespace agent::net {

class csTransport final : public wgnet::Transport {
 public:
  explicit csTransport(std::shared_ptr<session::sessionSender> cs) : cs_(std::move(cs)) {}

  boost::asio::awaitable<base::Result<void>> SendBinary(base::Context ctx, base::ByteView frame) override {
    // A group of one: written from the caller's bytes, not a copy of them.
    const base::ByteView one[] = {frame};
    co_return co_await cs_->sendBinaryGroup(std::move(ctx), one);
  }
  boost::asio::awaitable<base::Result<void>> SendEncoded(base::Context ctx, std::string encoded,
                                                         std::string_view type) override {
    co_return co_await cs_->sendEncoded(std::move(ctx), std::move(encoded), type);
  }
  boost::asio::awaitable<base::Result<void>> SendBinaryBatch(base::Context ctx,
                                                             std::span<const base::ByteView> frames) override {
    co_return co_await cs_->sendBinaryGroup(std::move(ctx), frames);
  }

 private:
  std::shared_ptr<session::sessionSender> cs_;
};

}  // namespace agent::net
