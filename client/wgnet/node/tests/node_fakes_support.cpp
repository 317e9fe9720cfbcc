#include "node_fakes.hpp"

namespace wgnet::testing {

namespace {

class recordingDevice final : public detail::nodeDevice {
 public:
  recordingDevice(std::shared_ptr<engineRecord> rec, std::shared_ptr<tun::Device> tun)
      : rec_(std::move(rec)), tun_(std::move(tun)) {}
  base::Result<void> IpcSet(std::string_view text) override {
    std::lock_guard lock(rec_->mu);
    rec_->ipc.emplace_back(text);
    if (!rec_->refuse.empty() && text.find(rec_->refuse) != std::string_view::npos) return base::fail("refused");
    return {};
  }
  base::Result<void> Up() override {
    std::lock_guard lock(rec_->mu);
    ++rec_->ups;
    if (rec_->failUp) return base::fail("up failed");
    if (rec_->failUps > 0) {
      --rec_->failUps;
      return base::fail("up failed");
    }
    return {};
  }
  // Closes the TUN device it was given, as the real device does.
  void Close() override {
    {
      std::lock_guard lock(rec_->mu);
      ++rec_->closes;
    }
    if (tun_) (void)tun_->Close();
  }

 private:
  std::shared_ptr<engineRecord> rec_;
  std::shared_ptr<tun::Device> tun_;
};

}  // namespace

std::shared_ptr<const detail::nodeEngine> recordingEngine(std::shared_ptr<engineRecord> rec) {
  return std::make_shared<const detail::nodeEngine>(detail::nodeEngine{
      .makeStack = [rec](boost::asio::ip::address_v4 self, int mtu) -> base::Result<netstack::Created> {
        std::lock_guard lock(rec->mu);
        rec->stacks.emplace_back(self.to_string(), mtu);
        return netstack::Created{};
      },
      .makeDevice = [rec](std::shared_ptr<tun::Device> tun, std::shared_ptr<wireguard::Bind> bind,
                          base::Logger log) -> std::unique_ptr<detail::nodeDevice> {
        std::lock_guard lock(rec->mu);
        rec->deviceLog = std::move(log);
        rec->bind = std::move(bind);
        rec->tuns.push_back(tun);
        return std::make_unique<recordingDevice>(rec, std::move(tun));
      },
  });
}

}  // namespace wgnet::testing
