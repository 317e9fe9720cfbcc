// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <utility>

#include "base/sprintf.hpp"
#include "localctl/client.hpp"
#include "socket_error.hpp"

namespace localctl {

namespace {

// False for no file, and for a folder on the way that this user may not enter.
bool examinable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

boost::asio::awaitable<Found> Find(Timings timings) { co_return co_await Find(Candidates(), timings); }

boost::asio::awaitable<Found> Find(std::vector<Endpoint> candidates, Timings timings) {
  std::optional<base::Error> kept;
  for (auto& endpoint : candidates) {
    if (!examinable(endpoint.Path)) continue;
    // Named, not a temporary: g++ 12 destroys a temporary argument of a
    // coroutine call inside co_await twice.
    const Request status{.Op = std::string(OpStatus)};
    auto reply = co_await Call(endpoint, status, timings);
    if (!reply.err) co_return Found{std::move(endpoint), std::move(reply.response), std::nullopt};
    // A socket that vanished since the look above means the agent has gone.
    if (!kept && !reply.err->is(errNotExist)) kept = base::errorf("%s: %w", endpoint.Path, *reply.err);
  }
  co_return Found{std::nullopt, std::nullopt, std::move(kept)};
}

}  // namespace localctl
