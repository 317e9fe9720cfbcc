#pragma once
// What a test sees of one link: everything received, how it ended, and the
// way to hand it messages to send. Filled by the I/O thread, read by tests.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outgoing.hpp"
#include "service/service.hpp"

namespace service {

struct Connection::State {
  State(int index, UpgradeRequest upgrade, std::size_t inboxLimit)
      : index(index), upgrade(std::move(upgrade)), inboxLimit(inboxLimit) {}

  const int index;
  const UpgradeRequest upgrade;
  const std::size_t inboxLimit;
  // Set before the link is published and never changed: hands an item to the
  // link's I/O thread (or fails it when the link is gone).
  std::function<void(Outgoing)> submit;

  // Called on the I/O thread.
  void setHello(std::string text);
  void record(Message message);
  void setClosed(CloseInfo info);

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<std::string> helloText;
  std::deque<Message> inbox;
  std::deque<protocol::Pong> pongs;
  std::size_t received = 0;
  std::optional<CloseInfo> closeInfo;
};

}  // namespace service
