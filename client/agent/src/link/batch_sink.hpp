#pragma once
// What the batched writer needs from the link under it. The WebSocket link
// implements it; tests put a recording fake in its place.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace agent::link {

// The two kinds of WebSocket data message: control messages travel as text,
// body frames as binary.
enum class MessageKind : std::uint8_t { Text, Binary };

class BatchSink {
 public:
  virtual ~BatchSink() = default;

  // Where every operation below runs (the writer drains there).
  virtual boost::asio::any_io_executor executor() const = 0;
  // False when the link cannot collect a batch; every message then goes out
  // on its own, under its own time-out.
  virtual bool corkable() const = 0;
  virtual void cork() = 0;
  // One whole message. Without a time-out the write has no deadline (a
  // corked write only reaches memory).
  virtual boost::asio::awaitable<base::Result<void>> writeMessage(MessageKind kind, base::ByteView data,
                                                                  std::optional<std::chrono::nanoseconds> timeout) = 0;
  // Sends what the cork collected in one write within `timeout`.
  virtual boost::asio::awaitable<base::Result<void>> uncork(std::chrono::nanoseconds timeout) = 0;
  virtual void uncorkDiscard() = 0;
  // Closes the link at once, without a closing handshake. Any thread.
  virtual void closeNow() = 0;
};

}  // namespace agent::link
