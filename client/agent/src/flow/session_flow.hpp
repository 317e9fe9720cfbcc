#pragma once
// The credit rules of one connection's session: send credit for tunnel data,
// receive grants for what local receivers absorbed, body grants of HTTP
// requests and the write queues of tunnel connections. The client session
// owns one and forwards to it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "flow/body_grant.hpp"
#include "flow/flow_conn.hpp"
#include "flow/flow_timings.hpp"
#include "flow/local_conn.hpp"
#include "flow/window_table.hpp"
#include "flow/write_queue.hpp"

namespace agent {

class sessionFlow {
 public:
  // Sends "window_update" with `req_id` = id and `increment` on a context that
  // is never cancelled (the session's sendControl); its result is ignored.
  using sendWindowUpdateFn =
      std::function<boost::asio::awaitable<base::Result<void>>(std::uint64_t id, std::int64_t increment)>;

  // Write queues and grant tasks run on `ex`.
  sessionFlow(boost::asio::any_io_executor ex, sendWindowUpdateFn send, FlowTimings timings = {});

  // Send credit per id, also for HTTP response bodies (which take their bare payload).
  const std::shared_ptr<windowTable>& windows() const noexcept { return windows_; }

  // Before sending `n` payload bytes of tunnel data: for a flowConn with
  // credit, takes n plus the frame overhead from the id's window, waiting on
  // the flowConn's own context (its close ends the wait); otherwise at once.
  boost::asio::awaitable<base::Result<void>> acquireSend(const localConn& conn, std::uint64_t id, std::int64_t n);
  // Forgets the id's window when `conn` is a flowConn with credit.
  void releaseSend(const localConn& conn, std::uint64_t id);
  // Accounts `n` bytes written to the local side of `fc` and, once the cost
  // reached the grant threshold, sends the grant in the calling task.
  boost::asio::awaitable<void> grantRecv(flowConn& fc, std::int64_t n);

  // The write queue of a tunnel connection. For a flowConn: writes go to the
  // embedded connection, a successful write is granted back when credit is
  // on, and the end mark half-closes (when possible) and fires finDone.
  std::shared_ptr<writeQueue> newLocalWriteQueue(std::shared_ptr<localConn> conn, writeQueue::failFn onFail);
  // The write queue of a plain connection; its end mark half-closes it when possible.
  std::shared_ptr<writeQueue> newConnWriteQueue(std::shared_ptr<localConn> conn, writeQueue::failFn onFail);
  // A started queue over arbitrary write and end operations.
  std::shared_ptr<writeQueue> newWriteQueue(writeQueue::writeFn write, writeQueue::finFn fin,
                                            writeQueue::failFn onFail);

  // The request-body grant of an HTTP request; its grants leave in tasks of their own.
  std::shared_ptr<bodyGrant> newBodyGrant(std::uint64_t reqID);

 private:
  boost::asio::any_io_executor ex_;
  sendWindowUpdateFn send_;
  FlowTimings timings_;
  std::shared_ptr<windowTable> windows_ = std::make_shared<windowTable>();
};

}  // namespace agent
