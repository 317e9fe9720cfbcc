#pragma once
// Two network namespaces joined by a veth pair, each running one WireGuard
// peer: ours (wg_peer, started with `ip netns exec`) or wireguard-go (in a
// private mount namespace with a tmpfs on /run, so that two daemons never
// share a control socket). Nothing is added to the caller's own namespace;
// everything is stopped by process id and the namespaces are deleted when
// the pair goes.
//
// Underlay: 192.168.77.1 (side A) and .2 (side B) on the veth pair.
// Tunnel: 10.9.0.1 (A) and 10.9.0.2 (B), listening on UDP 51820.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace wgtest {

enum class Kind { Ours, WireguardGo };
enum Side { A = 0, B = 1 };

struct PeerSetup {
  Kind kind = Kind::Ours;
  std::vector<std::string> extraArgs{};  // more wg_peer flags (ours only)
  std::string extraPeerConfig{};         // more configuration lines for the peer (ours only)
  std::string extraAddress{};            // another tunnel address of this side, e.g. "10.9.0.66/24"
};

class NetnsPair {
 public:
  // Empty when the pair can be made here, else why not.
  static std::string unavailable(bool needWireguardGo);
  static base::Result<std::unique_ptr<NetnsPair>> create(const std::string& wgPeerPath, PeerSetup a, PeerSetup b,
                                                         int mtu = 1420);
  ~NetnsPair();

  const std::string& ns(Side s) const { return ns_[s]; }
  static std::string tunnelIP(Side s) { return s == A ? "10.9.0.1" : "10.9.0.2"; }
  const std::string& publicKeyHex(Side s) const { return pubHex_[s]; }
  // A shell line inside a side's namespace, to its end.
  fixtures::ShellRun run(Side s, const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // A long-lived program inside a side's namespace.
  base::Result<fixtures::ChildProcess> spawn(Side s, const std::string& line);
  pid_t peerPid(Side s) const;

  // Ours: the status line of wg_peer. wireguard-go: `wg show wg0 dump`.
  base::Result<std::string> status(Side s);
  // Ours: replaces the configuration file and applies it.
  base::Result<void> reconfigure(Side s, const std::string& ipcText);
  // Removes side s's peer and adds it again, so that the next packet needs a fresh handshake.
  base::Result<void> resetPeer(Side s);
  // The configuration text that makes side `s` know the other side as its peer.
  std::string peerConfig(Side s, bool withEndpoint = true) const;

 private:
  NetnsPair() = default;
  base::Result<void> startPeer(Side s, const std::string& wgPeerPath, const PeerSetup& setup, int mtu);

  std::string ns_[2];
  std::string privHex_[2], pubHex_[2];
  Kind kinds_[2] = {Kind::Ours, Kind::Ours};
  std::optional<fixtures::TempDir> dir_;
  std::optional<fixtures::ChildProcess> peers_[2];
};

}  // namespace wgtest
