#pragma once
// wireguard-go in a named network namespace, joined by a veth pair to the
// caller's own namespace: a real WireGuard peer that the caller reaches over
// the veth's underlay addresses. Meant for a test process that has entered a
// namespace of its own (netstack::fixture::enterNetNamespace()), so that the
// caller's end of the veth lands there and not on the machine.
//
// Underlay: <prefix>.1 on the caller's side, <prefix>.2 in the namespace
// (/24). wireguard-go listens on <prefix>.2:listenPort and carries
// `tunnelAddress` on its interface; it knows no peer until addPeer. The
// daemon is stopped by process id, and deleting the namespace removes both
// ends of the veth.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "wgnet_testkit/keys.hpp"

namespace wgtest {

struct GoPeerOptions {
  std::string tunnelAddress = "100.64.0.250/24";  // the peer's private address and its network
  int mtu = 1380;
  std::uint16_t listenPort = 51820;
  std::string underlayPrefix = "192.168.78";  // first three octets; one peer per prefix
};

class GoNamespacePeer {
 public:
  // Empty when the peer can be made here, else why not.
  static std::string unavailable();
  static base::Result<std::unique_ptr<GoNamespacePeer>> create(GoPeerOptions options = {});
  ~GoNamespacePeer();
  GoNamespacePeer(const GoNamespacePeer&) = delete;
  GoNamespacePeer& operator=(const GoNamespacePeer&) = delete;

  const std::string& ns() const { return ns_; }
  std::string callerAddress() const { return options_.underlayPrefix + ".1"; }
  std::string peerAddress() const { return options_.underlayPrefix + ".2"; }
  // Where wireguard-go takes its UDP datagrams: "<peerAddress>:<listenPort>".
  std::string endpoint() const;
  // The peer's private address (tunnelAddress without its length).
  std::string tunnelIP() const;
  const KeyPair& keys() const { return keys_; }

  // Adds or replaces a peer of wireguard-go (keepalive off), as the wg tool does.
  // An empty endpoint leaves it to learn the peer's address from its packets.
  base::Result<void> addPeer(const std::string& publicKeyB64, const std::string& allowedIPs,
                             const std::string& endpoint = {});
  // `wg show wg0 dump`.
  base::Result<std::string> status();
  // A shell line inside the namespace, to its end.
  fixtures::ShellRun run(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // A long-lived program inside the namespace.
  base::Result<fixtures::ChildProcess> spawn(const std::string& line);

 private:
  explicit GoNamespacePeer(GoPeerOptions options) : options_(std::move(options)) {}

  GoPeerOptions options_;
  std::string ns_;
  std::string callerLink_;  // the veth end in the caller's namespace
  KeyPair keys_;
  std::optional<fixtures::TempDir> dir_;
  std::optional<fixtures::ChildProcess> daemon_;
};

}  // namespace wgtest
