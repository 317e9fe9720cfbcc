#pragma once
// Reading a reply body up to a bound.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.hpp"
#include "dockerapi/body.hpp"

namespace dockerapi {

// The text of the body's first JSON value, read from at most `limit` bytes;
// what follows it is not read. An empty or cut body is the scanner's error.
boost::asio::awaitable<base::Result<std::string>> firstJSONValue(ResponseBody& body, std::size_t limit);

}  // namespace dockerapi
