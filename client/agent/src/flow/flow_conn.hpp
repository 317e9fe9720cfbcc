#pragma once
// The local connection of a WebSocket or stream tunnel that negotiated send
// credit or half-close, with the state the tunnel's tasks share about it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.hpp"
#include "flow/local_conn.hpp"
#include "flow/once_signal.hpp"

namespace agent {

class flowConn final : public localConn {
 public:
  flowConn(std::shared_ptr<localConn> conn, std::uint64_t reqID, bool credit, bool half);

  // Reading and writing go straight to the embedded connection.
  boost::asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<base::Result<void>> writeAll(base::ByteView bytes) override;
  bool canShutdownSend() const override;
  base::Result<void> shutdownSend() override;
  // Cancels context() (ending credit waits made on its behalf), then closes
  // the embedded connection.
  void close() override;

  const std::shared_ptr<localConn>& embedded() const noexcept { return conn_; }
  std::uint64_t reqID() const noexcept { return reqID_; }
  bool credit() const noexcept { return credit_; }
  bool half() const noexcept { return half_; }
  // Lives until close().
  const base::Context& context() const noexcept { return life_.ctx; }

  // The service has ended its direction.
  void setPeerEOF() noexcept { peerEOF_.store(true, std::memory_order_release); }
  bool peerEOF() const noexcept { return peerEOF_.load(std::memory_order_acquire); }

  // Fired once the local write side has been shut down.
  const onceSignal& finDone() const noexcept { return finDone_; }
  void markFinDone() const { finDone_.fire(); }

  // Accounts `n` bytes written to the local side; returns the grant now due
  // (the accumulated cost once it reached the grant threshold), else 0.
  std::int64_t accountWritten(std::int64_t n);

 private:
  const std::shared_ptr<localConn> conn_;
  const std::uint64_t reqID_;
  const bool credit_;
  const bool half_;
  const base::CancelableContext life_;
  std::mutex grantMu_;
  std::int64_t grantAcc_ = 0;
  std::atomic<bool> peerEOF_{false};
  const onceSignal finDone_;
};

std::shared_ptr<flowConn> newFlowConn(std::shared_ptr<localConn> conn, std::uint64_t reqID, bool credit, bool half);

}  // namespace agent
