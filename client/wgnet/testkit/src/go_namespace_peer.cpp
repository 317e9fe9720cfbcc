#include "wgnet_testkit/go_namespace_peer.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "wgnet_testkit/netns_pair.hpp"
#include "wireguard_go.hpp"

namespace wgtest {
namespace {

using namespace std::chrono_literals;
using detail::inDaemon;
using detail::shellQuote;

// Interface names are at most 15 bytes: "qg" + process id + "x" + a count + "c" or "p".
std::string nextTag() {
  static std::atomic<int> count{0};
  return std::to_string(::getpid()) + "x" + std::to_string(count++ % 100);
}

}  // namespace

std::string GoNamespacePeer::unavailable() { return NetnsPair::unavailable(true); }

base::Result<std::unique_ptr<GoNamespacePeer>> GoNamespacePeer::create(GoPeerOptions options) {
  std::unique_ptr<GoNamespacePeer> p(new GoNamespacePeer(std::move(options)));
  auto dir = fixtures::TempDir::create("quarno-wggo");
  if (!dir) return base::fail(dir.error());
  p->dir_.emplace(std::move(*dir));
  const std::string tag = nextTag();
  p->ns_ = "qnwgG" + tag;
  p->callerLink_ = "qg" + tag + "c";
  const std::string inner = "qg" + tag + "p";
  const std::string& pre = p->options_.underlayPrefix;
  // ip runs in our own namespace, so the first end of the veth stays here.
  const auto made = fixtures::runShell("set -e\nip netns add " + p->ns_ + "\nip link add " + p->callerLink_ +
                                       " type veth peer name " + inner + " netns " + p->ns_ + "\nip addr add " + pre +
                                       ".1/24 dev " + p->callerLink_ + "\nip link set " + p->callerLink_ +
                                       " up\nip -n " + p->ns_ + " addr add " + pre + ".2/24 dev " + inner + "\nip -n " +
                                       p->ns_ + " link set " + inner + " up\nip -n " + p->ns_ + " link set lo up\n");
  if (made.exit != 0) return base::fail("namespace and veth: " + made.output);

  p->keys_ = newKeyPair();
  const auto key = *p->dir_ / "key";
  std::ofstream(key, std::ios::trunc) << base64OfHex(p->keys_.privateHex) << "\n";
  auto daemon = detail::startWireguardGo(p->ns_, *p->dir_ / "wireguard-go.log");
  if (!daemon) return base::fail(daemon.error());
  p->daemon_.emplace(std::move(*daemon));
  const std::string in = inDaemon(p->daemon_->pid());
  const auto configured = fixtures::runShell(in + "wg set wg0 private-key " + key.string() + " listen-port " +
                                             std::to_string(p->options_.listenPort) + " && " + in + "ip addr add " +
                                             p->options_.tunnelAddress + " dev wg0 && " + in + "ip link set wg0 mtu " +
                                             std::to_string(p->options_.mtu) + " up");
  if (configured.exit != 0) return base::fail("wg set: " + configured.output);
  return p;
}

GoNamespacePeer::~GoNamespacePeer() {
  if (daemon_) (void)daemon_->stop(3s);
  if (!ns_.empty()) fixtures::runShell("ip netns del " + ns_);
}

std::string GoNamespacePeer::endpoint() const { return peerAddress() + ":" + std::to_string(options_.listenPort); }

std::string GoNamespacePeer::tunnelIP() const {
  return options_.tunnelAddress.substr(0, options_.tunnelAddress.find('/'));
}

base::Result<void> GoNamespacePeer::addPeer(const std::string& publicKeyB64, const std::string& allowedIPs,
                                            const std::string& endpoint) {
  std::string line = inDaemon(daemon_->pid()) + "wg set wg0 peer " + shellQuote(publicKeyB64) + " allowed-ips " +
                     shellQuote(allowedIPs);
  if (!endpoint.empty()) line += " endpoint " + shellQuote(endpoint);
  const auto done = fixtures::runShell(line);
  if (done.exit != 0) return base::fail("wg set: " + done.output);
  return {};
}

base::Result<std::string> GoNamespacePeer::status() {
  auto shown = fixtures::runShell(inDaemon(daemon_->pid()) + "wg show wg0 dump");
  if (shown.exit != 0) return base::fail("wg show: " + shown.output);
  return shown.output;
}

fixtures::ShellRun GoNamespacePeer::run(const std::string& line, std::chrono::milliseconds timeout) {
  return fixtures::runShell("ip netns exec " + ns_ + " sh -c " + shellQuote(line), timeout);
}

base::Result<fixtures::ChildProcess> GoNamespacePeer::spawn(const std::string& line) {
  return fixtures::ChildProcess::start({.program = "/usr/sbin/ip",
                                        .args = {"netns", "exec", ns_, "sh", "-c", "exec " + line},
                                        .env = fixtures::inheritEnv({"PATH"})});
}

}  // namespace wgtest
