#pragma once
// The device's inner state, shared by its threads.
//
// Locks, in the only order they nest: cfgMu (configuration and life cycle),
// tableMu (peers and allowed IPs), a peer's mu (its handshake, keypairs,
// endpoint, staging and timers), indexMu (receiver indices), idMu (which
// static identity is current). No lock is held across a TUN write; a bind
// send happens under tableMu's shared side at most.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "allowed_ips.hpp"
#include "cookie.hpp"
#include "noise.hpp"
#include "rate_limiter.hpp"
#include "replay.hpp"
#include "wireguard/device.hpp"

namespace wireguard {

constexpr SteadyTime kNever = SteadyTime::max();
// Room in every packet buffer: the transport header in front, then the
// largest IP packet, its padding and the tag.
constexpr std::size_t kMaxPlain = 65535;
constexpr std::size_t kBufSize = noise::kTransportHeader + kMaxPlain + 16 + crypto::kTagLen;

// One batch of packet buffers, made once per thread that moves packets.
struct PacketBuffers {
  explicit PacketBuffers(std::size_t n) : storage(n), bufs(n), sizes(n) {
    ready.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      storage[i].reset(new std::byte[kBufSize]);  // left unfilled: pages are touched only by packets
      bufs[i] = {storage[i].get(), kBufSize};
    }
  }
  std::vector<std::unique_ptr<std::byte[]>> storage;
  std::vector<std::span<std::byte>> bufs;
  std::vector<std::size_t> sizes;
  std::vector<std::span<const std::byte>> ready;  // what goes out of this batch, in order
};

// The data path's cipher of the calling thread.
inline crypto::DataCipher& threadCipher() {
  thread_local crypto::DataCipher c;
  return c;
}

struct Keypair {
  crypto::Secret sendKey;
  crypto::Secret recvKey;
  std::atomic<std::uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayWindow replay;  // guarded by replayMu
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool initiator = false;
  SteadyTime created{};
};

struct PeerState {
  crypto::Bytes32 pub{};
  CookieGenerator cookies;
  std::atomic<std::uint64_t> rx{0}, tx{0};

  mutable std::mutex mu;  // guards everything below
  bool removed = false;
  noise::Handshake hs;
  noise::Tai64n lastStamp{};
  SteadyTime lastInitiationTaken{};
  bool tookInitiation = false;
  std::shared_ptr<Keypair> prev, current, next;
  std::shared_ptr<Endpoint> endpoint;
  std::deque<std::vector<std::byte>> staged;
  int persistentKeepalive = 0;
  base::Time lastHandshake{};
  // Timer deadlines; kNever when off.
  SteadyTime retransmitAt = kNever, sendKeepaliveAt = kNever, newHandshakeAt = kNever, zeroKeysAt = kNever,
             persistentAt = kNever;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
  bool sentInitiation = false;
  SteadyTime lastSentInitiation{};
  SteadyTime attemptStart{};
};

struct IndexEntry {
  std::shared_ptr<PeerState> peer;
  std::shared_ptr<Keypair> keypair;  // empty for a handshake in progress
};

// Our static key with the cookie checker bound to it; replaced whole when the key changes.
struct IdentityState {
  noise::Identity id;
  mutable CookieChecker checker;
};

struct Counters {
  std::atomic<std::uint64_t> malformed{0}, badMac{0}, unknownIndex{0}, replayed{0}, authFailed{0}, badSource{0},
      expired{0}, noRoute{0}, staleStamp{0}, rateLimited{0}, queueFull{0}, unknownPeer{0}, cookiesSent{0},
      handshakes{0};
};

struct HandshakeJob {
  std::array<std::uint8_t, noise::kInitiationSize> msg{};
  std::size_t size = 0;
  std::shared_ptr<Endpoint> from;
  bool underLoad = false;  // the queue was long when this job was taken
};

struct KeyHash {
  std::size_t operator()(const crypto::Bytes32& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

struct Device::Impl : std::enable_shared_from_this<Device::Impl> {
  Impl(std::shared_ptr<tun::Device> t, std::shared_ptr<Bind> b, base::Logger l, DeviceOptions o);

  // Life cycle (device.cpp).
  base::Result<void> ipcSet(std::string_view text);
  base::Result<void> up();
  void close();
  void stopThreads();                                 // signals only; safe from the device's own threads
  void removePeerLocked(const crypto::Bytes32& pub);  // tableMu held exclusively

  // Clocks and helpers (device.cpp).
  SteadyTime now() const { return opt.steadyNow ? opt.steadyNow() : std::chrono::steady_clock::now(); }
  base::Time wallNow() const { return opt.wallNow ? opt.wallNow() : base::Time::now(); }
  std::chrono::nanoseconds jitter() const;
  std::shared_ptr<const IdentityState> identity() const;
  std::uint32_t registerIndex(IndexEntry entry);
  void dropIndex(std::uint32_t index, const Keypair* kp);  // removes it only while it still names `kp`
  void retireKeypair(std::shared_ptr<Keypair>& slot);      // peer mu held
  void forgetSessions(PeerState& peer);                    // peer mu held: its keypairs and handshake
  void debugDrop(const char* why, std::atomic<std::uint64_t>& counter);

  // Sending (device_tx.cpp).
  void tunLoop();
  void initiateHandshake(const std::shared_ptr<PeerState>& peer, bool retry);
  void sendKeepalive(const std::shared_ptr<PeerState>& peer);
  void sendStaged(const std::shared_ptr<PeerState>& peer);
  void stage(PeerState& peer, const std::byte* data, std::size_t len);  // peer mu held
  // Seals `len` plaintext bytes at buf+16 into a transport message; returns its length.
  std::size_t sealInto(std::byte* buf, std::size_t len, const Keypair& kp, std::uint64_t counter);
  bool usable(const Keypair* kp, SteadyTime at) const;
  void onAuthenticatedSent(PeerState& peer, SteadyTime at, bool data);  // peer mu held

  // Receiving (device_rx.cpp).
  void receiveLoop(ReceiveFunc recv);
  void handshakeLoop();
  void takeInitiation(HandshakeJob& job);
  void takeResponse(HandshakeJob& job);
  void takeCookieReply(HandshakeJob& job);
  bool demandCookie(HandshakeJob& job, const IdentityState& id, std::uint32_t replyTo, SteadyTime at);
  void onAuthenticatedReceived(PeerState& peer, SteadyTime at, bool data);  // peer mu held

  // Timers (device_timers.cpp).
  void timerLoop();
  void runTimers();

  std::shared_ptr<tun::Device> tun;
  std::shared_ptr<Bind> bind;
  base::Logger log;
  DeviceOptions opt;
  const Timings& t;

  std::mutex cfgMu;
  bool isUp = false;                 // guarded by cfgMu
  bool isClosed = false;             // guarded by cfgMu
  std::vector<std::thread> threads;  // guarded by cfgMu

  mutable std::shared_mutex tableMu;
  std::unordered_map<crypto::Bytes32, std::shared_ptr<PeerState>, KeyHash> peers;  // guarded by tableMu
  AllowedIPs<PeerState> allowed;                                                   // guarded by tableMu

  mutable std::shared_mutex indexMu;
  std::unordered_map<std::uint32_t, IndexEntry> index;  // guarded by indexMu

  mutable std::mutex idMu;
  std::shared_ptr<const IdentityState> ident;  // guarded by idMu

  RateLimiter limiter;
  Counters counts;
  std::atomic<std::int64_t> lastDebugNs{0};

  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> mtu{0};  // of the TUN device, read at Up; caps the padding
  std::mutex hqMu;
  std::condition_variable hqCv;
  std::deque<HandshakeJob> hq;  // guarded by hqMu; at most opt.handshakeQueue
  std::mutex timerMu;
  std::condition_variable timerCv;
};

}  // namespace wireguard
