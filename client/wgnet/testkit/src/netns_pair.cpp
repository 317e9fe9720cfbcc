#include "wgnet_testkit/netns_pair.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <fstream>

#include "wgnet_testkit/keys.hpp"
#include "wireguard_go.hpp"

namespace wgtest {
namespace {

using namespace std::chrono_literals;

bool onPath(const char* program) {
  return fixtures::runShell(std::string("command -v ") + program + " >/dev/null").exit == 0;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

using detail::inDaemon;
using detail::shellQuote;

}  // namespace

std::string NetnsPair::unavailable(bool needWireguardGo) {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!onPath("ip")) return "ip (iproute2) is not installed";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (needWireguardGo && (!onPath("wireguard-go") || !onPath("wg") || !onPath("nsenter") || !onPath("unshare")))
    return "wireguard-go, wg, nsenter or unshare is not installed";
  const std::string probe = "qnwgprobe" + std::to_string(::getpid());
  auto made = fixtures::runShell("ip netns add " + probe + " && ip netns del " + probe);
  if (made.exit != 0) return "cannot make a network namespace: " + made.output;
  return {};
}

base::Result<std::unique_ptr<NetnsPair>> NetnsPair::create(const std::string& wgPeerPath, PeerSetup a, PeerSetup b,
                                                           int mtu) {
  std::unique_ptr<NetnsPair> p(new NetnsPair());
  auto dir = fixtures::TempDir::create("quarno-wg");
  if (!dir) return base::fail(dir.error());
  p->dir_.emplace(std::move(*dir));
  const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(::gettid() % 1000);
  p->ns_[A] = "qnwgA" + tag;
  p->ns_[B] = "qnwgB" + tag;
  const auto setup = fixtures::runShell(
      "set -e\nip netns add " + p->ns_[A] + "\nip netns add " + p->ns_[B] + "\nip -n " + p->ns_[A] +
      " link add veth0 type veth peer name veth1 netns " + p->ns_[B] + "\nip -n " + p->ns_[A] +
      " addr add 192.168.77.1/24 dev veth0\nip -n " + p->ns_[B] + " addr add 192.168.77.2/24 dev veth1\nip -n " +
      p->ns_[A] + " link set veth0 up\nip -n " + p->ns_[B] + " link set veth1 up\nip -n " + p->ns_[A] +
      " link set lo up\nip -n " + p->ns_[B] + " link set lo up\n");
  if (setup.exit != 0) return base::fail("namespaces: " + setup.output);
  for (Side s : {A, B}) {
    auto keys = newKeyPair();
    p->privHex_[s] = keys.privateHex;
    p->pubHex_[s] = keys.publicHex;
  }
  p->kinds_[A] = a.kind;
  p->kinds_[B] = b.kind;
  if (auto ok = p->startPeer(A, wgPeerPath, a, mtu); !ok) return base::fail(ok.error());
  if (auto ok = p->startPeer(B, wgPeerPath, b, mtu); !ok) return base::fail(ok.error());
  return p;
}

NetnsPair::~NetnsPair() {
  for (auto& peer : peers_)
    if (peer) (void)peer->stop(3s);
  for (const auto& n : ns_)
    if (!n.empty()) fixtures::runShell("ip netns del " + n);
}

std::string NetnsPair::peerConfig(Side s, bool withEndpoint) const {
  const Side other = s == A ? B : A;
  std::string text = "public_key=" + pubHex_[other] + "\nallowed_ip=" + tunnelIP(other) + "/32\n";
  if (withEndpoint) text += "endpoint=192.168.77." + std::string(other == A ? "1" : "2") + ":51820\n";
  return text;
}

base::Result<void> NetnsPair::resetPeer(Side s) {
  if (kinds_[s] == Kind::Ours) {
    if (auto gone = reconfigure(s, "public_key=" + pubHex_[s == A ? B : A] + "\nremove=true\n"); !gone) return gone;
    return reconfigure(s, peerConfig(s));
  }
  const Side other = s == A ? B : A;
  const std::string wg = inDaemon(peerPid(s)) + "wg set wg0 peer " + shellQuote(base64OfHex(pubHex_[other]));
  auto done = fixtures::runShell(wg + " remove && " + wg + " allowed-ips " + tunnelIP(other) +
                                 "/32 endpoint 192.168.77." + (other == A ? "1" : "2") + ":51820");
  if (done.exit != 0) return base::fail("wg set: " + done.output);
  return {};
}

base::Result<void> NetnsPair::startPeer(Side s, const std::string& wgPeerPath, const PeerSetup& setup, int mtu) {
  const std::string addr = tunnelIP(s) + "/24";
  const auto config = *dir_ / ("peer" + std::to_string(s) + ".conf");
  if (setup.kind == Kind::Ours) {
    writeFile(config, "private_key=" + privHex_[s] + "\n" + peerConfig(s) + setup.extraPeerConfig);
    std::vector<std::string> args = {
        "netns",  "exec", ns_[s],   wgPeerPath, "--tun",    "wgq0",         "--mtu", std::to_string(mtu),
        "--addr", addr,   "--port", "51820",    "--config", config.string()};
    args.insert(args.end(), setup.extraArgs.begin(), setup.extraArgs.end());
    auto child =
        fixtures::ChildProcess::start({.program = "/usr/sbin/ip", .args = args, .env = fixtures::inheritEnv({"PATH"})});
    if (!child) return base::fail(child.error());
    auto ready = child->awaitJSON([](const auto& o) { return o.contains("ready"); }, 10s);
    if (!ready) return base::fail(ready.error().wrap("wg_peer"));
    peers_[s].emplace(std::move(*child));
  } else {
    const auto key = *dir_ / ("key" + std::to_string(s));
    writeFile(key, base64OfHex(privHex_[s]) + "\n");
    auto child = detail::startWireguardGo(ns_[s], *dir_ / ("wireguard-go" + std::to_string(s) + ".log"));
    if (!child) return base::fail(child.error());
    peers_[s].emplace(std::move(*child));
    const Side other = s == A ? B : A;
    const std::string in = inDaemon(peerPid(s));
    std::string line = in + "wg set wg0 private-key " + key.string() + " listen-port 51820 peer " +
                       shellQuote(base64OfHex(pubHex_[other])) + " allowed-ips " + tunnelIP(other) +
                       "/32 endpoint 192.168.77." + (other == A ? "1" : "2") + ":51820 && " + in + "ip addr add " +
                       addr + " dev wg0 && " + in + "ip link set wg0 mtu " + std::to_string(mtu) + " up";
    if (!setup.extraAddress.empty()) line += " && " + in + "ip addr add " + setup.extraAddress + " dev wg0";
    auto configured = fixtures::runShell(line);
    if (configured.exit != 0) return base::fail("wg set: " + configured.output);
  }
  if (kinds_[s] == Kind::Ours && !setup.extraAddress.empty()) {
    auto added = run(s, "ip addr add " + setup.extraAddress + " dev wgq0");
    if (added.exit != 0) return base::fail("ip addr: " + added.output);
  }
  return {};
}

pid_t NetnsPair::peerPid(Side s) const { return peers_[s] ? peers_[s]->pid() : -1; }

fixtures::ShellRun NetnsPair::run(Side s, const std::string& line, std::chrono::milliseconds timeout) {
  return fixtures::runShell("ip netns exec " + ns_[s] + " sh -c " + shellQuote(line), timeout);
}

base::Result<fixtures::ChildProcess> NetnsPair::spawn(Side s, const std::string& line) {
  return fixtures::ChildProcess::start({.program = "/usr/sbin/ip",
                                        .args = {"netns", "exec", ns_[s], "sh", "-c", "exec " + line},
                                        .env = fixtures::inheritEnv({"PATH"})});
}

base::Result<std::string> NetnsPair::status(Side s) {
  if (kinds_[s] == Kind::WireguardGo) {
    auto shown = fixtures::runShell(inDaemon(peerPid(s)) + "wg show wg0 dump");
    if (shown.exit != 0) return base::fail("wg show: " + shown.output);
    return shown.output;
  }
  if (auto sent = peers_[s]->signal(SIGUSR1); !sent) return base::fail(sent.error());
  auto line = peers_[s]->awaitJSON([](const auto& o) { return o.contains("peers"); }, 5s);
  if (!line) return base::fail(line.error());
  return boost::json::serialize(*line);
}

base::Result<void> NetnsPair::reconfigure(Side s, const std::string& ipcText) {
  writeFile(*dir_ / ("peer" + std::to_string(s) + ".conf"), ipcText);
  if (auto sent = peers_[s]->signal(SIGHUP); !sent) return base::fail(sent.error());
  auto line = peers_[s]->awaitJSON([](const auto& o) { return o.contains("set"); }, 5s);
  if (!line) return base::fail(line.error());
  if (line->at("set") != "ok") return base::fail(boost::json::serialize(*line));
  return {};
}

}  // namespace wgtest
