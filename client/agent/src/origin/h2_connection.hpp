#pragma once
// One HTTP/2 client connection to an origin, multiplexing many requests over
// a byte stream (plain TCP or TLS). The connection runs a reader, a writer
// and a health check on the executor it was started on; all of its methods
// are called there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "agent/timings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "origin/origin_client.hpp"

namespace agent::origin {

// The time limits of an HTTP/2 origin connection (Timings::OriginH2C and
// Timings::OriginH2TLS in the agent).
using H2Timings = agent::Timings::HTTP2;

// What the connection reads from and writes to. Both calls report failures
// (the end of the stream included) as errors.
class H2Transport {
 public:
  virtual ~H2Transport() = default;
  virtual boost::asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;
  virtual boost::asio::awaitable<base::Result<void>> writeAll(std::span<const std::uint8_t> data) = 0;
  // Ends both directions at once; pending reads and writes fail.
  virtual void close() = 0;
};

class H2Connection {
 public:
  virtual ~H2Connection() = default;

  // Starts the connection's tasks on `ex`; the connection lives until it is
  // closed and its tasks have ended, or the last holder lets it go.
  static base::Result<std::shared_ptr<H2Connection>> start(boost::asio::any_io_executor ex,
                                                           std::unique_ptr<H2Transport> transport, H2Timings timings);

  // Sends one request on a new stream and returns once its head arrived.
  // `authority` is host[:port] as it goes in ":authority".
  virtual boost::asio::awaitable<base::Result<Response>> request(base::Context ctx, Request req,
                                                                 std::string authority) = 0;
  // False once the connection is closing, failed, or was told to go away.
  virtual bool usable() const = 0;
  // Ends the connection: every open stream fails.
  virtual void close() = 0;
};

}  // namespace agent::origin
