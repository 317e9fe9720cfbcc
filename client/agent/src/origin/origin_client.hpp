#pragma once
// The HTTP clients through which proxied requests reach local origins: one
// interface for the pooled HTTP/1.1 client and the two HTTP/2 clients, so the
// proxy neither knows nor cares which one carries a request.
//
//   auto resp = co_await client.send(ctx, std::move(req));
//   while (...) { auto r = co_await resp->body->read(buf); ... if (r->eof) break; }
//   auto t = resp->body->trailers();
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace agent::origin {

// Header fields in the order they are sent; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Received fields: canonical name ("Content-Type") to values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Where a request goes, already checked by the caller.
struct Target {
  std::string scheme;  // "http" or "https" (lower case)
  std::string host;    // name or address, IPv6 without brackets
  std::string port;    // decimal, never empty (the scheme's default filled in)
  std::string target;  // path and, when there is one, "?" and the query
};

// The request body, read once from start to end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to buf.size() bytes; 0 only at the end of the body. An error ends the
  // request (the client gives up on the exchange and reports it).
  virtual boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
};

struct Request {
  std::string method;
  Target url;
  HeaderList headers;  // no hop-by-hop fields, no Host, no Content-Length
  // Declared body length; -1 sends the body without a declared length
  // (chunked on HTTP/1.1). Ignored without a body.
  std::int64_t contentLength = -1;
  std::shared_ptr<BodySource> body;  // none: no body at all
};

struct ReadResult {
  std::size_t n = 0;  // bytes placed at the start of the buffer
  bool eof = false;   // the body ended (n may still be above 0)
};

// The response body. Reads stop with an error when the request's context ends.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<base::Result<ReadResult>> read(std::span<std::uint8_t> buf) = 0;
  // Trailer fields, complete once a read reported eof; empty before and on HTTP/1.1.
  virtual HeaderMap trailers() const = 0;
  // True when the rest of the body, at most `limit` bytes, is already in
  // memory: one read with a buffer of `limit` bytes returns all of it with
  // eof, without waiting. False when unsure.
  virtual bool completeWithin(std::size_t limit) const {
    (void)limit;
    return false;
  }
  // Gives the exchange up (a body not read to its end is not reused).
  // Idempotent; also done by the destructor.
  virtual void close() = 0;
};

struct Response {
  int status = 0;
  HeaderMap headers;               // as the origin sent them, hop-by-hop fields removed
  std::int64_t contentLength = -1;  // -1 when not declared
  bool http2 = false;               // the answer came over HTTP/2
  std::unique_ptr<BodyReader> body;  // always set; an empty body reads eof at once
};

// One origin client. Safe for many concurrent requests on its executor.
class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and returns once the response head arrived. The
  // context covers the whole exchange, the body included: cancelling it
  // fails a pending send or body read. Errors that are time-outs carry
  // base::errDeadlineExceeded or a timed_out system error in their chain.
  virtual boost::asio::awaitable<base::Result<Response>> send(base::Context ctx, Request req) = 0;
  virtual bool http2() const noexcept = 0;
};

}  // namespace agent::origin
