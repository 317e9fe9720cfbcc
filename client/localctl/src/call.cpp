// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "base/context_asio.hpp"
#include "base/json.hpp"
#include "base/sprintf.hpp"
#include "dial.hpp"
#include "localctl/client.hpp"
#include "localctl/errors.hpp"
#include "localctl/reply_decoder.hpp"
#include "socket_error.hpp"

namespace localctl {

namespace asio = boost::asio;

namespace {

// The operations that change the network may take the peer a while.
std::chrono::milliseconds deadlineFor(std::string_view op, const Timings& timings) {
  for (std::string_view slow : {OpNetUp, OpNetDown, OpAccessOpen, OpShareCreate, OpShareDelete}) {
    if (op == slow) return timings.slowExchange;
  }
  return timings.exchange;
}

// The request line out, the reply in. `phase` tells a deadline which step it cut.
asio::awaitable<base::Result<Response>> talk(Socket& sock, const std::string& path, const std::string& line,
                                             std::string_view& phase) {
  auto [werr, written] = co_await asio::async_write(sock, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (werr) co_return base::fail(opError("write", path, sysReason(werr)));
  phase = "read";
  ReplyDecoder decoder;
  std::array<char, 16 << 10> buffer;
  for (;;) {
    auto [rerr, n] = co_await sock.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes that came with an error are still data; the error shows on the next read.
    if (n > 0) {
      auto complete = decoder.feed(std::string_view(buffer.data(), n));
      if (!complete) co_return base::fail(std::move(complete.error()));
      if (*complete) break;
      continue;
    }
    if (rerr == asio::error::eof) break;
    if (rerr) co_return base::fail(opError("read", path, sysReason(rerr)));
  }
  co_return decoder.finish();
}

asio::awaitable<base::Result<Response>> exchange(Socket& sock, const std::string& path, const Request& request,
                                                 std::chrono::milliseconds deadline) {
  auto line = base::json::encode(request);
  if (!line) co_return base::fail(std::move(line.error()));
  line->push_back('\n');
  std::string_view phase = "write";
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), deadline);
  auto done = co_await base::withContext(ctx, talk(sock, path, *line, phase));
  const bool timedOut = ctx.done();
  cancel();
  // A step that the deadline cut short may report its cancellation instead.
  if ((!done || !*done) && timedOut) co_return base::fail(opError(phase, path, errIOTimeout));
  if (!done) co_return base::fail(std::move(done.error()));
  co_return std::move(*done);
}

}  // namespace

asio::awaitable<Reply> Call(Endpoint endpoint, Request request, Timings timings) {
  auto sock = co_await dial(endpoint, timings.connect);
  if (!sock) co_return Reply{{}, std::move(sock.error())};
  // The socket closes when this frame ends, on every way out.
  auto reply = co_await exchange(*sock, endpoint.Path, request, deadlineFor(request.Op, timings));
  if (!reply) co_return Reply{{}, std::move(reply.error())};
  if (reply->Ok) co_return Reply{std::move(*reply), std::nullopt};
  base::Error err =
      reply->Code == "denied" ? base::errorf("%w: %s", ErrDenied, reply->Error) : base::Error(reply->Error);
  co_return Reply{std::move(*reply), std::move(err)};
}

}  // namespace localctl
