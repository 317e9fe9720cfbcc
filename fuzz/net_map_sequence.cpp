// A sequence of network maps into a started node whose device only records
// its configuration: after every map, the device's peers must be exactly the
// state's peers that have a valid key and address, each at that address.
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fuzz_target.hpp"
#include "node_engine.hpp"
#include "wireguard/addr.hpp"

namespace {

using peerTable = std::map<std::string, std::string>;  // hex key -> allowed address

// Applies configuration texts the way the device would, for the keys the node uses.
class mirrorDevice final : public wgnet::detail::nodeDevice {
 public:
  explicit mirrorDevice(peerTable& peers) : peers_(peers) {}
  base::Result<void> IpcSet(std::string_view text) override {
    std::string key;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string_view::npos) std::abort();  // every line ends in a line feed
      const auto line = text.substr(pos, end - pos);
      pos = end + 1;
      const auto eq = line.find('=');
      const auto k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "public_key") {
        key = v;
      } else if (k == "remove") {
        if (key.empty() || v != "true") std::abort();
        peers_.erase(key);
      } else if (k == "allowed_ip") {
        if (key.empty()) std::abort();
        peers_[key] = std::string(v);
      } else if (k == "endpoint" || k == "persistent_keepalive_interval" || k == "private_key") {
      } else {
        std::abort();
      }
    }
    return {};
  }
  base::Result<void> Up() override { return {}; }
  void Close() override {}

 private:
  peerTable& peers_;
};

// Five keys, the last not 32 bytes; four addresses, the last two not IPv4 ones.
const char* const kIPs[] = {"100.64.0.5", "100.64.0.6", "100.64.1", "fd00::5"};
std::string keyOf(std::uint8_t k) {
  return base::encodeBase64(std::vector<std::uint8_t>(k == 4 ? 31 : 32, static_cast<std::uint8_t>(k + 1)));
}

peerTable expected(const netmap::NetState& st) {
  peerTable want;
  for (const auto& [key, p] : st.Peers) {
    auto hex = wgnet::detail::hexKey(key);
    auto ip = wireguard::IpAddr::parse(p.IP);
    if (hex && ip && ip->is4()) want[*hex] = ip->toString() + "/32";
  }
  return want;
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  peerTable device;
  auto engine = std::make_shared<const wgnet::detail::nodeEngine>(wgnet::detail::nodeEngine{
      .makeStack = [](auto, int) -> base::Result<netstack::Created> { return netstack::Created{}; },
      .makeDevice = [&device](auto, auto, auto) -> std::unique_ptr<wgnet::detail::nodeDevice> {
        return std::make_unique<mirrorDevice>(device);
      },
  });
  boost::asio::io_context io;
  struct nullTransport final : wgnet::Transport {
    boost::asio::awaitable<base::Result<void>> SendBinary(base::Context, base::ByteView) override {
      co_return base::Result<void>();
    }
    boost::asio::awaitable<base::Result<void>> SendEncoded(base::Context, std::string, std::string_view) override {
      co_return base::Result<void>();
    }
    boost::asio::awaitable<base::Result<void>> SendBinaryBatch(base::Context,
                                                               std::span<const base::ByteView>) override {
      co_return base::Result<void>();
    }
  };
  auto node = wgnet::detail::newNodeWith(io.get_executor(), base::Logger::discard(), std::make_shared<nullTransport>(),
                                         "fuzz", wgnet::Key{}, engine);
  node->HandleControl(base::Context(), "net_registered",
                      R"({"type":"net_registered","node_id":"n","ip":"100.64.0.2","name":"f","mtu":1400,"kind":"k"})");

  // Each map: a header byte (bit 0 full, bits 1-3 how many entries), then one
  // byte per entry (bit 7 removal, bits 0-2 key, bits 3-4 address).
  std::size_t i = 0;
  while (i < size) {
    const auto head = data[i++];
    protocol::NetMap m{.Type = "net_map", .Full = (head & 1) != 0};
    for (int n = (head >> 1) & 7; n > 0 && i < size; --n) {
      const auto e = data[i++];
      const auto key = keyOf(static_cast<std::uint8_t>((e & 7) % 5));
      if (e & 0x80) {
        m.RemovedPeers.push_back(key);
      } else {
        m.Peers.push_back(protocol::NetPeer{.WGPub = key, .IP = kIPs[(e >> 3) & 3]});
      }
    }
    node->HandleControl(base::Context(), "net_map", *base::json::encode(m));
    if (device != expected(node->State())) std::abort();
  }
  node->Close();
}
