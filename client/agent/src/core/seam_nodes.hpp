#pragma once
// Server node selection. Until the node book with its ranking and cache is
// built, every attempt dials the configured server address and the book's
// notes change nothing.
#include <string>

#include "base/context.hpp"
#include "protocol/link.hpp"

namespace agent::core {

class nodeBook {
 public:
  virtual ~nodeBook() = default;
  // The address of the next attempt.
  virtual std::string pickAddr(const base::Context& ctx, const std::string& serverAddr) = 0;
  virtual void markFail(const std::string& addr) = 0;
  virtual void connected(const std::string& addr, const protocol::HelloAck& ack) = 0;
  // The node id of the last successful connection when it used another address.
  virtual std::string prevNodeFor(const std::string& addr) = 0;
};

// Always the server address.
class pinnedNodeBook final : public nodeBook {
 public:
  std::string pickAddr(const base::Context&, const std::string& serverAddr) override { return serverAddr; }
  void markFail(const std::string&) override {}
  void connected(const std::string&, const protocol::HelloAck&) override {}
  std::string prevNodeFor(const std::string&) override { return {}; }
};

}  // namespace agent::core
