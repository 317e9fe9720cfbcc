#pragma once
// The node's only way to the service: the send operations of one server
// link. Each returns once its message is written to the link or has failed,
// so the caller may reuse the bytes it gave at once.
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/envelope.hpp"

namespace wgnet {

class Transport {
 public:
  virtual ~Transport() = default;

  // One complete binary frame: header and payload.
  virtual boost::asio::awaitable<base::Result<void>> SendBinary(base::Context ctx, base::ByteView frame) = 0;
  // One control message, already encoded, whose "type" is `type`.
  virtual boost::asio::awaitable<base::Result<void>> SendEncoded(base::Context ctx, std::string encoded,
                                                                 std::string_view type) = 0;
  // Complete binary frames queued together, in order, each its own message
  // on the link (the service reads one frame per message). Success once all
  // are written, else the first failure.
  virtual boost::asio::awaitable<base::Result<void>> SendBinaryBatch(base::Context ctx,
                                                                     std::span<const base::ByteView> frames) = 0;

  // Encodes `message`, whose "type" must be `type`, and sends it.
  template <class Record>
  boost::asio::awaitable<base::Result<void>> SendControl(base::Context ctx, const Record& message,
                                                         std::string_view type) {
    auto encoded = protocol::Marshal(message, type);
    if (!encoded) co_return base::fail(std::move(encoded.error()));
    co_return co_await SendEncoded(std::move(ctx), std::move(*encoded), type);
  }
};

}  // namespace wgnet
