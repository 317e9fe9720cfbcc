#pragma once
// The client side of the local control socket: one request per connection,
// one reply, every step under a deadline of Timings.
//
// A connection is used only after its peer's credentials show this user or
// root. The reply is the first JSON value the peer sends, read up to its end
// and no further (what follows is never waited for), and at most
// kMaxReplySize bytes long.
//
// The coroutines run on the awaiting coroutine's executor, which must run one
// handler at a time (an io_context run by one thread, or a strand). Each call
// has its own connection and keeps no state, so calls from several tasks
// need no lock.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "localctl/endpoint.hpp"
#include "localctl/messages.hpp"
#include "localctl/timings.hpp"

namespace localctl {

// A reply and the failure of the call. A failed exchange leaves `response`
// empty; a peer that answered with `ok` false keeps its reply beside the error.
struct Reply {
  Response response;
  std::optional<base::Error> err;
};

// Sends `request` and reads the reply. An answer with `ok` false is an error
// with exactly the peer's `error` text, or ErrDenied wrapped around it when
// the answer's `code` is "denied".
boost::asio::awaitable<Reply> Call(Endpoint endpoint, Request request, Timings timings = {});

struct Found {
  std::optional<Endpoint> endpoint;
  std::optional<Response> response;
  std::optional<base::Error> err;
};

// The first of Candidates that answers "status", with its reply. Candidates
// whose path cannot be examined are skipped; of the others that fail, the
// first failure that is not a missing socket is kept as "path: cause" and
// returned when none answers. Nothing found and nothing kept: no agent runs.
boost::asio::awaitable<Found> Find(Timings timings = {});
// The same over a list of the caller's own (a host that is told where the
// sockets lie).
boost::asio::awaitable<Found> Find(std::vector<Endpoint> candidates, Timings timings);

}  // namespace localctl
