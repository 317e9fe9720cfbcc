// Asking the service to create or delete one of this device's shares.
#include <sys/random.h>

#include <atomic>
#include <cstring>

#include "base/context_asio.hpp"
#include "base/sprintf.hpp"
#include "wgnet/node.hpp"

namespace wgnet {

namespace asio = boost::asio;

namespace {

// 12 lower-case hex digits from 6 random bytes.
std::string newRequestID() {
  std::uint8_t raw[6]{};
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // getrandom on a small buffer does not fail once the pool is ready; an
    // id only has to differ from the other requests in flight.
    static std::atomic<std::uint64_t> fallback{0};
    const auto n = fallback.fetch_add(1);
    std::memcpy(raw, &n, sizeof raw);
  }
  return base::sprintf("%02x%02x%02x%02x%02x%02x", raw[0], raw[1], raw[2], raw[3], raw[4], raw[5]);
}

}  // namespace

asio::awaitable<base::Result<std::string>> Node::CreateShare(base::Context ctx, protocol::NetShareCreate request) {
  request.Type = "net_share_create";
  request.ReqID = newRequestID();
  const std::string id = request.ReqID;
  auto box = std::make_shared<base::Mailbox<protocol::NetShareResult>>();
  {
    std::lock_guard lock(mu_);
    pending_[id] = box;
  }
  // A requester that gives up takes its entry with it: nothing waits there.
  auto forget = [this, &id] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  const auto self = shared_from_this();
  if (auto sent = co_await tr_->SendControl(ctx, request, "net_share_create"); !sent) {
    forget();
    co_return base::fail(std::move(sent.error()));
  }
  auto [waitCtx, cancelWait] = base::withTimeout(ctx, ShareReplyLimit);
  auto result = co_await base::awaitTake(waitCtx, *box);
  cancelWait();
  forget();
  if (!result) {
    if (ctx.done()) co_return base::fail(*ctx.err());
    co_return base::fail("sunucu paylasim yanitini vermedi");
  }
  if (result->OK) co_return result->ShareID;
  co_return base::fail(base::sprintf("%s (%s)", result->Message, result->Code));
}

void Node::shareResult(const protocol::NetShareResult& result) {
  std::shared_ptr<base::Mailbox<protocol::NetShareResult>> box;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(result.ReqID);
    if (it == pending_.end()) return;  // unknown, repeated or late: nobody waits
    box = std::move(it->second);
    pending_.erase(it);
  }
  (void)box->offer(result);
}

asio::awaitable<base::Result<void>> Node::DeleteShare(base::Context ctx, std::string shareID) {
  protocol::NetShareDelete msg{.Type = "net_share_delete", .ReqID = "d-" + shareID, .ShareID = shareID};
  co_return co_await tr_->SendControl(std::move(ctx), msg, "net_share_delete");
}

}  // namespace wgnet
