#include "tunnels/udp_stats.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/context_asio.hpp"
#include "base/saturate.hpp"
#include "protocol/tunnels.hpp"

namespace agent::tunnels {

namespace asio = boost::asio;

void udpDropCounter::add(const std::string& tunnelID, std::int64_t n) {
  if (tunnelID.empty() || n <= 0) return;
  std::lock_guard lock(mu_);
  auto it = counts_.find(tunnelID);
  if (it == counts_.end()) {
    if (counts_.size() >= maxTunnels) return;
    it = counts_.emplace(tunnelID, 0).first;
  }
  it->second = base::addSat(it->second, n);
}

std::optional<std::map<std::string, std::int64_t>> udpDropCounter::take() {
  std::map<std::string, std::int64_t> out;
  {
    std::lock_guard lock(mu_);
    out.swap(counts_);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

asio::awaitable<void> flushUDPAgentStats(base::Context ctx, session::fileSink& sink, udpDropCounter& drops) {
  auto taken = drops.take();
  if (!taken) co_return;
  protocol::UDPAgentStats report;
  report.Type = std::string(protocol::TypeUDPAgentStats);
  report.Dropped = *taken;
  auto sent = co_await sink.sendControl(std::move(ctx), report, protocol::TypeUDPAgentStats);
  if (sent) co_return;
  // Not lost: the next report carries these together with newer drops.
  for (const auto& [id, n] : *taken) drops.add(id, n);
}

asio::awaitable<void> runUDPAgentStats(base::Context ctx, session::fileSink& sink, udpDropCounter& drops,
                                       base::Duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ctx.done()) {
    timer.expires_after(interval);
    auto waited = co_await base::withContext(ctx, timer.async_wait(asio::use_awaitable));
    if (!waited) co_return;
    co_await flushUDPAgentStats(ctx, sink, drops);
  }
}

}  // namespace agent::tunnels
