#include "node_engine.hpp"

#include "wireguard/device.hpp"

namespace wgnet::detail {

namespace {

class realDevice final : public nodeDevice {
 public:
  explicit realDevice(std::unique_ptr<wireguard::Device> dev) : dev_(std::move(dev)) {}
  base::Result<void> IpcSet(std::string_view text) override { return dev_->IpcSet(text); }
  base::Result<void> Up() override { return dev_->Up(); }
  void Close() override { dev_->Close(); }

 private:
  std::unique_ptr<wireguard::Device> dev_;
};

}  // namespace

std::shared_ptr<const nodeEngine> realEngine() {
  static const auto engine = std::make_shared<const nodeEngine>(nodeEngine{
      .makeStack =
          [](boost::asio::ip::address_v4 self, int mtu) {
            // Served shares take bursts of connections: a SYN beyond the
            // backlog is dropped and comes again only after the peer's
            // retransmission time, so the backlog is as deep as lwIP allows.
            netstack::Options options;
            options.listenBacklog = 255;
            return netstack::Create(self, mtu, options);
          },
      .makeDevice =
          [](std::shared_ptr<tun::Device> tun, std::shared_ptr<wireguard::Bind> bind, base::Logger log) {
            return std::make_unique<realDevice>(
                std::make_unique<wireguard::Device>(std::move(tun), std::move(bind), std::move(log)));
          },
  });
  return engine;
}

}  // namespace wgnet::detail
