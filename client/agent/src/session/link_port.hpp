#pragma once
// What the agent needs of an open link and of its writer. The link
// module provides the real ones; tests plug in fakes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace agent::session {

enum class msgKind { Text, Binary };

struct inMessage {
  msgKind kind = msgKind::Text;
  std::string data;
};

// Why a read ended.
struct readFailure {
  base::Error err;
  bool timedOut = false;              // the read's own time-out passed
  std::optional<int> closeCode;       // the peer's close frame, when there was one
  std::string closeReason;
};

class linkPort {
 public:
  virtual ~linkPort() = default;
  // One whole message. `timeout` bounds this read alone; `ctx` ends it early.
  virtual boost::asio::awaitable<std::expected<inMessage, readFailure>> read(base::Context ctx,
                                                                               base::Duration timeout) = 0;
  // Closes at once, without a closing handshake; a pending read fails. Any thread.
  virtual void closeNow() = 0;
  // A protocol ping; success once its pong arrived within `timeout`. A late
  // pong leaves the link open: the caller decides what to do with it.
  virtual boost::asio::awaitable<base::Result<void>> ping(base::Context ctx, base::Duration timeout) = 0;
};

// The one writer of a link (batches, urgent lane, sticky failure).
class writerPort {
 public:
  virtual ~writerPort() = default;
  virtual boost::asio::awaitable<base::Result<void>> write(base::Context ctx, msgKind kind, base::Bytes data,
                                                            base::Duration timeout, bool urgent) = 0;
  // One message given as a view: the bytes must stay unchanged until the
  // call returns. Spares the copy into an owned buffer where the writer can.
  virtual boost::asio::awaitable<base::Result<void>> writeView(base::Context ctx, msgKind kind, base::ByteView data,
                                                                base::Duration timeout, bool urgent) {
    co_return co_await write(std::move(ctx), kind, base::Bytes(data.begin(), data.end()), timeout, urgent);
  }
  // Several messages queued at once, in order, with nothing between them:
  // success once all are written, else the first failure.
  struct part {
    msgKind kind;
    base::Bytes data;
  };
  virtual boost::asio::awaitable<base::Result<void>> writeGroup(base::Context ctx, std::vector<part> parts,
                                                                 base::Duration timeout, bool urgent) {
    for (auto& p : parts) {
      if (auto r = co_await write(ctx, p.kind, std::move(p.data), timeout, urgent); !r) co_return r;
    }
    co_return base::Result<void>();
  }
  // writeGroup over views: every part must stay unchanged until the call
  // returns. Spares the copies into owned buffers where the writer can.
  struct viewPart {
    msgKind kind;
    base::ByteView data;
  };
  virtual boost::asio::awaitable<base::Result<void>> writeGroupView(base::Context ctx, std::span<const viewPart> parts,
                                                                     base::Duration timeout, bool urgent) {
    std::vector<part> owned;
    owned.reserve(parts.size());
    for (const auto& p : parts) owned.push_back({p.kind, base::Bytes(p.data.begin(), p.data.end())});
    co_return co_await writeGroup(std::move(ctx), std::move(owned), timeout, urgent);
  }
  // Makes `err` the sticky error of every later write.
  virtual void close(base::Error err) = 0;
};

}  // namespace agent::session
