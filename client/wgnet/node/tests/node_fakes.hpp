#pragma once
// A transport and an engine that record what a node asks of them, so the
// node's logic runs without a link, a stack or a device.
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node_engine.hpp"
#include "wgnet_testkit/recording_transport.hpp"

namespace wgnet::testing {

using wgtest::recordingTransport;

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
  int failUps = 0;  // so many of the next Up calls fail
  // The logger and the packet transport the node gave its device.
  std::optional<base::Logger> deviceLog;
  std::shared_ptr<wireguard::Bind> bind;
  // The TUN device of every device made, in order (null for the stack's
  // side, which this engine does not make).
  std::vector<std::shared_ptr<tun::Device>> tuns;
};

std::shared_ptr<const detail::nodeEngine> recordingEngine(std::shared_ptr<engineRecord> rec);

}  // namespace wgnet::testing
