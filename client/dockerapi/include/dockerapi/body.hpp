#pragma once
// Request and response bodies of the engine client.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace dockerapi {

// Query parameters and header fields: key to values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// A request body, read from its start to its end.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Up to buf.size() bytes; 0 only at the end.
  virtual boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // The length when known in advance (sent as Content-Length), else -1 (chunked).
  virtual std::int64_t size() const { return -1; }
  // Back to the start, so the body can be sent again. False when the source
  // cannot go back (a pipe): such a body is never sent twice.
  virtual bool rewind() { return false; }
};

// A body held in memory; it can be sent any number of times.
std::shared_ptr<RequestBody> bytesBody(std::string data);

struct ReadResult {
  std::size_t n = 0;  // bytes placed at the start of the buffer
  bool eof = false;   // the body ended (n may still be above 0)
};

// A response body. Reads fail once the request's context has ended. Used on
// the client's executor only.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual boost::asio::awaitable<base::Result<ReadResult>> read(std::span<std::uint8_t> buf) = 0;
  // Gives the rest up; a body not read to its end takes its connection with
  // it. Idempotent; also done by the destructor.
  virtual void close() = 0;
};

struct Response {
  int StatusCode = 0;
  Values Header;                       // canonical names ("Content-Type")
  std::unique_ptr<ResponseBody> Body;  // always set
};

// At most `limit` bytes of `body`, fewer when it ends first. A read error
// ends the reading with what came so far when `keepOnError`, else it fails.
boost::asio::awaitable<base::Result<std::string>> readUpTo(ResponseBody& body, std::size_t limit,
                                                           bool keepOnError = false);

}  // namespace dockerapi
