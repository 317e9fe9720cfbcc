#include "flow/session_flow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "flow/credit_cost.hpp"

namespace agent {

namespace {

using sendWindowUpdateFn = sessionFlow::sendWindowUpdateFn;

// Coroutines below take their arguments by value rather than running as
// capturing lambdas, so nothing they use can go away while they wait.

boost::asio::awaitable<void> halfClose(std::shared_ptr<localConn> conn) {
  if (conn->canShutdownSend()) (void)conn->shutdownSend();
  co_return;
}

boost::asio::awaitable<void> finishFlowConn(std::shared_ptr<flowConn> fc) {
  co_await halfClose(fc->embedded());
  fc->markFinDone();
}

// A grant that cannot leave is not retried: that happens only when the link
// is failing anyway.
boost::asio::awaitable<void> sendGrant(sendWindowUpdateFn send, std::uint64_t id, std::int64_t amount) {
  if (amount <= 0 || !send) co_return;
  try {
    (void)co_await send(id, amount);
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<base::Result<void>> writeFlowConn(std::shared_ptr<flowConn> fc, sendWindowUpdateFn send,
                                                         base::ByteView b, base::Duration timeout) {
  auto written = co_await writeWithTimeout(*fc->embedded(), b, timeout);
  if (written && fc->credit()) {
    co_await sendGrant(std::move(send), fc->reqID(), fc->accountWritten(static_cast<std::int64_t>(b.size())));
  }
  co_return written;
}

boost::asio::awaitable<base::Result<void>> writeConn(std::shared_ptr<localConn> conn, base::ByteView b,
                                                     base::Duration timeout) {
  co_return co_await writeWithTimeout(*conn, b, timeout);
}

}  // namespace

sessionFlow::sessionFlow(boost::asio::any_io_executor ex, sendWindowUpdateFn send, FlowTimings timings)
    : ex_(std::move(ex)), send_(std::move(send)), timings_(timings) {}

boost::asio::awaitable<base::Result<void>> sessionFlow::acquireSend(const localConn& conn, std::uint64_t id,
                                                                    std::int64_t n) {
  const auto* fc = dynamic_cast<const flowConn*>(&conn);
  if (fc == nullptr || !fc->credit()) co_return base::Result<void>();
  co_return co_await windows_->acquire(fc->context(), id, frameCost(n));
}

void sessionFlow::releaseSend(const localConn& conn, std::uint64_t id) {
  const auto* fc = dynamic_cast<const flowConn*>(&conn);
  if (fc != nullptr && fc->credit()) windows_->release(id);
}

boost::asio::awaitable<void> sessionFlow::grantRecv(flowConn& fc, std::int64_t n) {
  co_await sendGrant(send_, fc.reqID(), fc.accountWritten(n));
}

std::shared_ptr<writeQueue> sessionFlow::newWriteQueue(writeQueue::writeFn write, writeQueue::finFn fin,
                                                       writeQueue::failFn onFail) {
  return writeQueue::start(ex_, std::move(write), std::move(fin), std::move(onFail), timings_);
}

std::shared_ptr<writeQueue> sessionFlow::newConnWriteQueue(std::shared_ptr<localConn> conn,
                                                           writeQueue::failFn onFail) {
  auto write = [conn](base::ByteView b, base::Duration timeout) { return writeConn(conn, b, timeout); };
  auto fin = [conn] { return halfClose(conn); };
  return newWriteQueue(std::move(write), std::move(fin), std::move(onFail));
}

std::shared_ptr<writeQueue> sessionFlow::newLocalWriteQueue(std::shared_ptr<localConn> conn,
                                                            writeQueue::failFn onFail) {
  auto fc = std::dynamic_pointer_cast<flowConn>(conn);
  if (!fc) return newConnWriteQueue(std::move(conn), std::move(onFail));
  auto write = [fc, send = send_](base::ByteView b, base::Duration timeout) {
    return writeFlowConn(fc, send, b, timeout);
  };
  auto fin = [fc] { return finishFlowConn(fc); };
  return newWriteQueue(std::move(write), std::move(fin), std::move(onFail));
}

std::shared_ptr<bodyGrant> sessionFlow::newBodyGrant(std::uint64_t reqID) {
  if (!send_) return std::make_shared<bodyGrant>(reqID, nullptr);
  auto spawnSend = [ex = ex_, send = send_](std::uint64_t id, std::int64_t amount) {
    boost::asio::co_spawn(ex, sendGrant(send, id, amount), boost::asio::detached);
  };
  return std::make_shared<bodyGrant>(reqID, std::move(spawnSend));
}

}  // namespace agent
