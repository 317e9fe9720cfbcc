#include "flow/flow_conn.hpp"

#include <utility>

#include "base/saturate.hpp"
#include "flow/credit_cost.hpp"

namespace agent {

flowConn::flowConn(std::shared_ptr<localConn> conn, std::uint64_t reqID, bool credit, bool half)
    : conn_(std::move(conn)),
      reqID_(reqID),
      credit_(credit),
      half_(half),
      life_(base::withCancel(base::Context::background())) {}

std::shared_ptr<flowConn> newFlowConn(std::shared_ptr<localConn> conn, std::uint64_t reqID, bool credit, bool half) {
  return std::make_shared<flowConn>(std::move(conn), reqID, credit, half);
}

boost::asio::awaitable<base::Result<std::size_t>> flowConn::readSome(std::span<std::uint8_t> buffer) {
  return conn_->readSome(buffer);
}

boost::asio::awaitable<base::Result<void>> flowConn::writeAll(base::ByteView bytes) { return conn_->writeAll(bytes); }

bool flowConn::canShutdownSend() const { return conn_->canShutdownSend(); }

base::Result<void> flowConn::shutdownSend() { return conn_->shutdownSend(); }

void flowConn::close() {
  life_.cancel();
  conn_->close();
}

std::int64_t flowConn::accountWritten(std::int64_t n) {
  std::lock_guard lock(grantMu_);
  grantAcc_ = base::addSat(grantAcc_, frameCost(n));
  if (grantAcc_ < grantThreshold) return 0;
  return std::exchange(grantAcc_, 0);
}

}  // namespace agent
