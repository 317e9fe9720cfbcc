#pragma once
// A real private-network node that only ever talks to a recording transport,
// for the agent's network operations without a link.
#include <boost/asio/io_context.hpp>
#include <memory>

#include "wgnet/keys.hpp"
#include "wgnet/node.hpp"
#include "wgnet_testkit/recording_transport.hpp"

namespace agent::net::nettest {

inline std::shared_ptr<wgnet::Node> recordedNode(
    boost::asio::io_context& io,
    std::shared_ptr<wgtest::recordingTransport> tr = std::make_shared<wgtest::recordingTransport>()) {
  auto key = wgnet::GenerateKey();
  return wgnet::NewNode(io.get_executor(), base::Logger::discard(), std::move(tr), "test", *key);
}

}  // namespace agent::net::nettest
