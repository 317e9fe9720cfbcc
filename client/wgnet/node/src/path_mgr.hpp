#pragma once
// Decides per peer whether WireGuard packets go directly over the node's UDP
// socket or through the service's relay. It keeps candidate addresses, probes
// them with sealed pings, verifies the sources authentic discovery packets
// come from, picks the direct address with the best round trip, keeps it
// alive and asks the service for a new punch when it dies. The relay is
// always the fallback.
//
// No sockets and no timers of its own: it sends through callbacks and time
// moves only when step runs or packets arrive. Callbacks are never called
// with the lock held (the map sync calls in with the node's lock held, so the
// order is node lock, then ours).
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "disco_packet.hpp"
#include "replay_cache.hpp"
#include "wgnet/keys.hpp"
#include "wgnet/path_timings.hpp"
#include "wireguard/addr.hpp"

namespace wgnet {

inline constexpr std::size_t kMaxCandidates = 32;
inline constexpr std::size_t kMaxVerified = 16;

// An address and port as a map key: fixed size, so lookups never allocate.
struct addrKey {
  std::array<std::uint8_t, 16> b{};
  std::uint8_t len = 0;
  std::uint16_t port = 0;

  static addrKey of(const wireguard::IpAddr& ip, std::uint16_t port = 0);
  static addrKey of(const wireguard::AddrPort& ap) { return of(ap.addr, ap.port); }
  wireguard::IpAddr ip() const;
  wireguard::AddrPort addrPort() const { return {ip(), port}; }

  // Address bytes first, so maps keyed by peer address iterate in address order.
  friend auto operator<=>(const addrKey&, const addrKey&) = default;
};

// An IPv4-mapped IPv6 address as IPv4; any other address as it is.
wireguard::IpAddr unmapAddr(const wireguard::IpAddr& ip);

struct PeerPath {
  std::string WGPub;
  wireguard::IpAddr IP;
  std::string Path;  // "direct" or "relay"
  wireguard::AddrPort Addr;
  base::Duration RTT{};
  bool HasDisco = false;
};

class pathMgr {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using SendUDP = std::function<base::Result<void>(const wireguard::AddrPort& to, base::ByteView pkt)>;

  struct Config {
    DiscoKey self;
    PathClock now;  // empty: the system's clocks
    pathTimings timings;
    SendUDP sendUDP;
    std::function<void()> onChange;
    std::function<void(const std::string& wgPub)> requestPunch;
    bool allowLoopback = false;
  };

  explicit pathMgr(Config cfg);
  pathMgr(const pathMgr&) = delete;
  pathMgr& operator=(const pathMgr&) = delete;

  // For every peer of each map. True when the peer is new or changed and has
  // a usable disco key: the caller then queues a punch request. A key that
  // does not decode to 32 bytes, or one the box precomputation refuses,
  // leaves the peer on the relay only.
  bool setPeer(const wireguard::IpAddr& ip, const std::string& wgPub, std::string_view discoPub);
  void removePeer(const wireguard::IpAddr& ip);
  void punch(const std::string& wgPub, const std::vector<std::string>& endpoints);
  void step(const ClockReading& now);
  void handleDisco(base::ByteView pkt, const wireguard::IpAddr& srcAddr, std::uint16_t srcPort);
  std::optional<wireguard::IpAddr> lookupSrc(const wireguard::AddrPort& src);
  std::optional<wireguard::AddrPort> route(const wireguard::IpAddr& ip);
  void failDirect(const wireguard::IpAddr& ip);
  std::vector<PeerPath> snapshot();

  bool acceptCandidate(const wireguard::IpAddr& addr, std::uint16_t port) const;

 private:
  struct probe {
    addrKey addr;
    TimePoint sent;
  };
  struct peerPath {
    wireguard::IpAddr ip;
    std::string wgPub;
    KeyBytes discoPub{};
    bool hasDisco = false;
    KeyBytes shared{};
    std::vector<addrKey> cands;
    TimePoint probeUntil{};
    TimePoint nextProbe{};
    TimePoint retryAt{};
    base::Duration retryWait{};
    bool askServer = false;
    std::map<DiscoTxID, probe> pending;
    std::map<addrKey, TimePoint> verified;
    addrKey direct;
    bool directOK = false;
    base::Duration rtt{};
    TimePoint lastAlive{};
    TimePoint lastPing{};
  };
  struct outPkt {
    wireguard::AddrPort to;
    base::Bytes pkt;
  };

  void dropLocked(peerPath& rec);
  void verifyLocked(peerPath& rec, const addrKey& src, TimePoint now);
  void pingLocked(peerPath& rec, const addrKey& to, const ClockReading& now, std::vector<outPkt>& out);
  void addCandidateLocked(peerPath& rec, const addrKey& cand);
  void fireChange();

  const Config cfg_;
  replayCache replay_;

  std::mutex mu_;
  std::map<addrKey, std::unique_ptr<peerPath>> peers_;
  std::map<KeyBytes, peerPath*> byDisco_;
  std::map<addrKey, peerPath*> byAddr_;
};

}  // namespace wgnet
