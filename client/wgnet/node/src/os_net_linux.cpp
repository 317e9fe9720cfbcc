// The Linux driver: the kernel's TUN device under the requested name, `ip`
// for the address, the link and the pool's route, and systemd-resolved's
// per-link DNS for the zone. The interface, its route and its link DNS all
// go with the device, so there is nothing stale to clean.
#include <sys/stat.h>

#include <array>
#include <utility>

#include "os_net_cmd.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kIp = "/usr/sbin/ip";
constexpr std::string_view kResolvectl = "/usr/bin/resolvectl";
constexpr std::string_view kIpFailed = "ip basarisiz: %s";

class LinuxOS final : public OSNet {
 public:
  LinuxOS(CmdRunner runner, std::string resolvedRunDir)
      : runner_(std::move(runner)), resolvedRunDir_(std::move(resolvedRunDir)) {}

  asio::awaitable<void> CleanupStale() override { co_return; }

  asio::awaitable<base::Result<UndoFn>> Configure(tun::Device& device, asio::ip::address_v4 self,
                                                  wireguard::Prefix pool, int mtu) override {
    auto name = device.Name();
    if (!name) co_return base::fail(std::move(name.error()));
    const auto poolText = pool.toString();
    std::vector<std::string> address = {"addr", "add", self.to_string() + "/32", "dev", *name};
    if (auto failed = co_await detail::runStep(runner_, kIpFailed, std::string(kIp), std::move(address)))
      co_return base::fail(std::move(*failed));
    std::vector<std::string> link = {"link", "set", "dev", *name, "mtu", std::to_string(mtu), "up"};
    if (auto failed = co_await detail::runStep(runner_, kIpFailed, std::string(kIp), std::move(link)))
      co_return base::fail(std::move(*failed));
    std::vector<std::string> route = {"route", "add", poolText, "dev", *name};
    if (auto failed = co_await detail::runStep(runner_, kIpFailed, std::string(kIp), std::move(route)))
      co_return base::fail(std::move(*failed));
    std::vector<std::string> unroute = {"route", "del", poolText, "dev", *name};
    co_return detail::commandUndo(runner_, std::string(kIp), std::move(unroute));
  }

  base::Result<std::unique_ptr<tun::Device>> CreateTUN(const std::string& name, int mtu) override {
    return detail::createTunDevice(name, mtu,
                                   "tun olusturulamadi: root yetkisi gerekli. Quarno'i sistem hizmeti olarak kurun: "
                                   "sudo quarno service install && sudo quarno net up",
                                   "tun olusturulamadi: %w");
  }

  std::string Name() const override { return "linux"; }

  asio::awaitable<DNSSetup> SetupDNS(tun::Device& device, asio::ip::address_v4 resolver,
                                     std::string_view zone) override {
    DNSSetup out;
    // systemd-resolved keeps this folder while it runs; without it the link's
    // DNS would go nowhere.
    struct stat st {};
    if (::stat(resolvedRunDir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.Note = "systemd-resolved calismiyor: split-DNS kurulmadi";
      co_return out;
    }
    auto name = device.Name();
    if (!name) {
      out.Note = "split-DNS kurulmadi: " + name.error().text();
      co_return out;
    }
    std::vector<std::string> server = {"dns", *name, resolver.to_string()};
    std::vector<std::string> domain = {"domain", *name, "~" + std::string(zone)};
    std::vector<std::string> revert = {"revert", *name};
    auto undo = detail::commandUndo(runner_, std::string(kResolvectl), std::move(revert));
    const std::array<std::vector<std::string>*, 2> steps = {&server, &domain};
    for (auto* step : steps) {
      if (auto failed = co_await detail::runStep(runner_, "resolvectl basarisiz: %s", std::string(kResolvectl),
                                                 std::move(*step))) {
        // A server without its domain must not stay on the link.
        co_await undo();
        out.Note = failed->text();
        co_return out;
      }
    }
    out.OK = true;
    out.Method = "resolvectl";
    out.Undo = std::move(undo);
    co_return out;
  }

 private:
  const CmdRunner runner_;
  const std::string resolvedRunDir_;
};

}  // namespace

namespace detail {

std::shared_ptr<OSNet> linuxOSAt(CmdRunner runner, std::string resolvedRunDir) {
  return std::make_shared<LinuxOS>(std::move(runner), std::move(resolvedRunDir));
}

}  // namespace detail

std::shared_ptr<OSNet> linuxOS(CmdRunner runner) {
  return detail::linuxOSAt(std::move(runner), "/run/systemd/resolve");
}

std::shared_ptr<OSNet> platformOS() { return linuxOS(); }

}  // namespace wgnet
