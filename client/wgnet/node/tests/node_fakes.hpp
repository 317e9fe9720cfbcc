#pragma once
// A transport and an engine that record what a node asks of them, so the
// node's logic runs without a link, a stack or a device.
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node_engine.hpp"
#include "wgnet/transport.hpp"

namespace wgnet::testing {

class recordingTransport final : public Transport {
 public:
  boost::asio::awaitable<base::Result<void>> SendBinary(base::Context, base::ByteView) override {
    co_return base::Result<void>();
  }
  boost::asio::awaitable<base::Result<void>> SendEncoded(base::Context, std::string encoded,
                                                         std::string_view type) override {
    std::lock_guard lock(mu);
    controls.emplace_back(std::string(type), std::move(encoded));
    co_return base::Result<void>();
  }
  boost::asio::awaitable<base::Result<void>> SendBinaryBatch(base::Context, std::span<const base::ByteView>) override {
    co_return base::Result<void>();
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> controls;  // type, encoded
};

// Everything the node did to its stack and device, in order.
struct engineRecord {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> stacks;  // address, MTU
  std::vector<std::string> ipc;                     // every IpcSet text
  int ups = 0;
  int closes = 0;
  // IpcSet texts that contain this part are refused.
  std::string refuse;
  bool failUp = false;
  // The logger the node gave its device.
  std::optional<base::Logger> deviceLog;
};

std::shared_ptr<const detail::nodeEngine> recordingEngine(std::shared_ptr<engineRecord> rec);

}  // namespace wgnet::testing
