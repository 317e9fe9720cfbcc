#pragma once
// The link's writer: the queue in corked batches, and the close.
#include "link_session.hpp"

namespace service {
namespace session {

template <class WS>
asio::awaitable<void> closeLink(std::shared_ptr<Session<WS>> s, Outgoing item) {
  const std::string_view reason = std::string_view(item.reason).substr(0, kMaxCloseReason);
  websocket::close_reason why(item.code);
  why.reason.assign(reason.data(), reason.size());
  // The close completes only with the agent's answer, which the agent
  // may never give: the sender learns the end from awaitClosed.
  item.finish({});
  s->closeStarted = true;
  auto [cec] = co_await s->ws.async_close(why, kTuple);
  // The close read the agent's answer, so the reader only sees an abort:
  // the outcome is told from here.
  CloseInfo info;
  info.peerClosed = !cec;
  info.code = s->ws.reason().code;
  info.reason = std::string(s->ws.reason().reason.data(), s->ws.reason().reason.size());
  if (cec) info.error = cec.message();
  s->state->setClosed(std::move(info));
}

// Writes the queue in batches: the messages queued so far go out corked, in
// one write, and each is told its outcome once that write is over.
template <class WS>
asio::awaitable<void> writeLoop(std::shared_ptr<Session<WS>> s) {
  std::vector<Outgoing> batch;
  while (!s->stopped) {
    if (s->queue.empty()) {
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(kTuple);
      continue;
    }
    if (s->queue.front().kind == Outgoing::Kind::Close) {
      Outgoing item = std::move(s->queue.front());
      s->queue.pop_front();
      co_await closeLink(s, std::move(item));
      continue;
    }
    std::size_t bytes = 0;
    while (!s->queue.empty() && s->queue.front().kind != Outgoing::Kind::Close && bytes < kWriteBatchBytes) {
      bytes += s->queue.front().data.size();
      batch.push_back(std::move(s->queue.front()));
      s->queue.pop_front();
    }
    auto& transport = transportOf(s->ws.next_layer());
    transport.cork();
    beast::error_code ec;
    for (const auto& item : batch) {
      if (item.kind == Outgoing::Kind::Drop) continue;
      s->ws.text(item.kind == Outgoing::Kind::Text);
      auto [wec, n] = co_await s->ws.async_write(asio::buffer(item.data), kTuple);
      (void)n;
      if (wec) {
        ec = wec;
        break;
      }
    }
    auto [uec, un] = co_await transport.async_uncork(kTuple);
    (void)un;
    if (!ec) ec = uec;
    // Told after the write, so that what they set off joins the next batch.
    for (auto& item : batch) {
      if (ec)
        item.finish(base::fail(base::errorf("yazim basarisiz: %s", ec.message())));
      else
        item.finish({});
    }
    batch.clear();
  }
  for (auto& item : s->queue) item.finish(base::fail("baglanti kapali"));
  s->queue.clear();
}

}  // namespace session
}  // namespace service
