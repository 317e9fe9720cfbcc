#pragma once
// What the node starts on "net_registered": the user-space stack and the
// WireGuard device over it. Tests hand the node an engine that records what
// the node asks of them instead.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "netstack/stack.hpp"
#include "tun/device.hpp"
#include "wgnet/node.hpp"
#include "wireguard/bind.hpp"

namespace wgnet::detail {

// The device as the node drives it: configuration text, up, close.
class nodeDevice {
 public:
  virtual ~nodeDevice() = default;
  virtual base::Result<void> IpcSet(std::string_view text) = 0;
  virtual base::Result<void> Up() = 0;
  // Idempotent; closes the bind and the TUN device and joins the device's threads.
  virtual void Close() = 0;
};

struct nodeEngine {
  std::function<base::Result<netstack::Created>(boost::asio::ip::address_v4 self, int mtu)> makeStack;
  // `log` takes the device's own lines; the node has shaped it already.
  std::function<std::unique_ptr<nodeDevice>(std::shared_ptr<tun::Device> tun, std::shared_ptr<wireguard::Bind> bind,
                                            base::Logger log)>
      makeDevice;
};

// netstack::Create and wireguard::Device.
std::shared_ptr<const nodeEngine> realEngine();

std::shared_ptr<Node> newNodeWith(boost::asio::any_io_executor ex, std::optional<base::Logger> log,
                                  std::shared_ptr<Transport> tr, std::string name, Key key,
                                  std::shared_ptr<const nodeEngine> engine);

// 64 lower-case hexadecimal digits of a standard base64 32-byte key, or
// "gecersiz es anahtari".
base::Result<std::string> hexKey(std::string_view b64);

// The MTU the node uses for the one a "net_registered" announced.
int nodeMTU(std::int64_t announced);

}  // namespace wgnet::detail
