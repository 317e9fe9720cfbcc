#pragma once
// Ends a local connection's pending operation when a context ends: the
// connection is closed on its executor, which fails whatever waits on it. This
// works for every kind of connection (TLS included), whether or not its
// operations honour per-operation cancellation.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "base/context.hpp"
#include "flow/local_conn.hpp"

namespace agent::core {

class closeWhenDone {
 public:
  // Use on `ex` only; `ctx` may end on any thread.
  closeWhenDone(const base::Context& ctx, boost::asio::any_io_executor ex, std::shared_ptr<localConn> conn)
      : state_(std::make_shared<state>()) {
    state_->conn = std::move(conn);
    reg_ = ctx.onCancel([st = state_, ex = std::move(ex)] {
      boost::asio::post(ex, [st] {
        if (!st->armed) return;
        st->fired = true;
        st->conn->close();
      });
    });
  }
  ~closeWhenDone() { disarm(); }
  closeWhenDone(const closeWhenDone&) = delete;
  closeWhenDone& operator=(const closeWhenDone&) = delete;

  // After this the connection is left alone; a close already done stays done.
  void disarm() {
    reg_.reset();
    state_->armed = false;
  }
  // Whether the context's end closed the connection.
  bool fired() const { return state_->fired; }

 private:
  struct state {
    bool armed = true;
    bool fired = false;
    std::shared_ptr<localConn> conn;
  };
  std::shared_ptr<state> state_;
  base::CancelRegistration reg_;
};

}  // namespace agent::core
