#include "flow/local_conn.hpp"

#include <memory>

#include "base/context_asio.hpp"

namespace agent {

namespace asio = boost::asio;

const base::Error errEOF = base::Error::named("EOF");
const base::Error errIOTimeout = base::Error::named("i/o timeout");

bool isTimeoutErr(const base::Error& err) { return err.is(errIOTimeout) || err.is(base::errDeadlineExceeded); }

namespace {

// The write's own result goes through `out`, so that the cancellable part
// completes with no value of its own.
asio::awaitable<void> writeInto(localConn& conn, base::ByteView bytes, std::shared_ptr<base::Result<void>> out) {
  *out = co_await conn.writeAll(bytes);
}

}  // namespace

asio::awaitable<base::Result<void>> writeWithTimeout(localConn& conn, base::ByteView bytes, base::Duration timeout) {
  const auto deadline = base::withTimeout(base::Context::background(), timeout);
  auto written = std::make_shared<base::Result<void>>();
  auto finished = co_await base::withContext(deadline.ctx, writeInto(conn, bytes, written));
  // A cancelled write may report its cancellation rather than the deadline.
  if ((!finished || !*written) && deadline.ctx.done()) co_return base::fail(errIOTimeout);
  if (!finished) co_return finished;
  co_return *written;
}

}  // namespace agent
