#pragma once
// The local end of a WebSocket or stream tunnel as the flow-control code sees
// it: a TCP socket, a TLS stream over one, or a credit wrapper around either.
//
// Operations run on the io_context's thread and honour the awaiting
// coroutine's cancellation (Asio's per-operation cancellation), which is how
// write time-outs and contexts end them.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace agent {

// readSome's error at the end of the peer's data ("EOF").
extern const base::Error errEOF;
// A connection operation that ran out of time ("i/o timeout").
extern const base::Error errIOTimeout;

// True when `err`, or an error it wraps, reports a time-out of a network
// operation or of its context's deadline.
bool isTimeoutErr(const base::Error& err);

class localConn {
 public:
  virtual ~localConn() = default;

  // Some bytes (at least one), or errEOF at the end of the peer's data.
  virtual boost::asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) = 0;
  // All of `bytes`; they stay untouched until the operation ends.
  virtual boost::asio::awaitable<base::Result<void>> writeAll(base::ByteView bytes) = 0;
  // Whether shutdownSend can end only the writing direction (a TCP half-close).
  virtual bool canShutdownSend() const { return false; }
  virtual base::Result<void> shutdownSend() { return {}; }
  // Ends the connection; pending operations fail. Closing again does nothing.
  virtual void close() = 0;
};

// writeAll bounded by `timeout`: past it the write is cancelled and the result
// is an error for which isTimeoutErr holds. The caller keeps `conn` alive.
boost::asio::awaitable<base::Result<void>> writeWithTimeout(localConn& conn, base::ByteView bytes,
                                                            base::Duration timeout);

}  // namespace agent
