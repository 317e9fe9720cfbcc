#pragma once
// A user-space WireGuard device between a TUN device and a bind.
//
//   auto dev = std::make_unique<wireguard::Device>(tun, bind, log);
//   dev->IpcSet("private_key=<64 hex>\n");
//   dev->Up();
//   dev->IpcSet("public_key=<64 hex>\nallowed_ip=10.0.0.2/32\nendpoint=10.0.0.2:1\n");
//   ...
//   dev->Close();  // also closes the bind and the TUN device
//
// Threads of its own, a fixed number: one reads the TUN device, one per
// receive function of the bind, one works through handshakes and one runs
// the timers. Data packets are sealed and opened on the thread that moves
// them, so each peer's packets keep their order; the buffers are made once,
// so the steady state allocates nothing per packet.
//
// Every datagram may be hostile: what fails a check is dropped and counted
// (Drops), and at most one debug line a second says so. The private key
// never reaches a log line or an error text.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "tun/device.hpp"
#include "wireguard/addr.hpp"
#include "wireguard/bind.hpp"

namespace wireguard {

using namespace std::chrono_literals;

// The protocol's timers and limits; tests shrink them.
struct Timings {
  std::chrono::nanoseconds rekeyAfterTime = 120s;           // the initiator renews a session this old
  std::chrono::nanoseconds rejectAfterTime = 180s;          // a session this old is refused both ways
  std::chrono::nanoseconds rekeyAttemptTime = 90s;          // retries end, staged packets dropped
  std::chrono::nanoseconds rekeyTimeout = 5s;               // an unanswered initiation is sent again
  std::chrono::nanoseconds rekeyTimeoutJitter = 334ms;      // up to this much is added to each retry
  std::chrono::nanoseconds keepaliveTimeout = 10s;          // data received and nothing sent back: keepalive
  std::chrono::nanoseconds cookieRefreshTime = 120s;        // cookie secret and cookie lifetime
  std::chrono::nanoseconds handshakeInitiationRate = 20ms;  // fewest between two initiations taken from one peer
  std::chrono::nanoseconds timerTick = 100ms;               // how often the timer thread looks
  std::uint64_t rekeyAfterMessages = std::uint64_t{1} << 60;
  std::uint64_t rejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

  // Data sent and nothing heard back for this long: a new handshake (15 s).
  std::chrono::nanoseconds newHandshakeTimeout() const { return keepaliveTimeout + rekeyTimeout; }
  // Keys are wiped this long after the last session was made (540 s).
  std::chrono::nanoseconds zeroKeysAfter() const { return 3 * rejectAfterTime; }
  // The initiator that receives over a session this old renews it at once (165 s).
  std::chrono::nanoseconds lastMinuteRekey() const { return rejectAfterTime - keepaliveTimeout - rekeyTimeout; }
};

struct DeviceOptions {
  Timings timings{};
  // The steady clock behind every timer. When set, no timer thread runs:
  // the caller moves its clock and calls RunTimers.
  std::function<std::chrono::steady_clock::time_point()> steadyNow{};
  // The wall clock behind the handshake's TAI64N stamp.
  std::function<base::Time()> wallNow{};
  // Source of receiver indices (random when unset); a used one is drawn again.
  std::function<std::uint32_t()> randomIndex{};
  // Treat every handshake as arriving under load (cookies demanded).
  bool forceUnderLoad = false;
  std::size_t stagedPerPeer = 128;
  std::size_t handshakeQueue = 1024;
  // Initiations taken from one source address: a bucket of `initiationBurst`
  // refilled at `initiationsPerSecond`.
  int initiationsPerSecond = 20;
  int initiationBurst = 5;
};

struct PeerStatus {
  std::string publicKey;       // 64 lower-case hexadecimal digits
  base::Time lastHandshake{};  // zero before the first
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  std::string endpoint;
  std::vector<Prefix> allowedIPs;
  int persistentKeepalive = 0;
};

// Why datagrams and packets were dropped, and what the handshake side did.
struct DropCounts {
  std::uint64_t malformed = 0;     // wrong type, length or reserved bytes
  std::uint64_t badMac = 0;        // mac1 wrong
  std::uint64_t unknownIndex = 0;  // no session or handshake under the receiver index
  std::uint64_t replayed = 0;      // counter outside the window or seen before
  std::uint64_t authFailed = 0;    // did not decrypt or authenticate
  std::uint64_t badSource = 0;     // inner source outside the sender's allowed IPs
  std::uint64_t expired = 0;       // session too old or too used
  std::uint64_t noRoute = 0;       // outbound packet that no peer's allowed IPs hold
  std::uint64_t staleStamp = 0;    // initiation stamp not newer than the peer's last
  std::uint64_t rateLimited = 0;   // initiation over the per-source or per-peer limit
  std::uint64_t queueFull = 0;     // handshake queue or staging full
  std::uint64_t unknownPeer = 0;   // initiation from a key we do not know
  std::uint64_t cookiesSent = 0;
  std::uint64_t handshakes = 0;  // sessions made
};

class Device {
 public:
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, base::Logger log, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies the body of a set operation (see ipc keys below). A bad text
  // changes nothing and says which key and line were wrong. Keys:
  // private_key, public_key, remove, allowed_ip, endpoint,
  // persistent_keepalive_interval.
  base::Result<void> IpcSet(std::string_view text);
  // Opens the bind and starts the threads.
  base::Result<void> Up();
  // Idempotent: stops the threads, closes the bind and the TUN device, wipes keys.
  void Close();

  std::vector<PeerStatus> Peers() const;
  std::optional<PeerStatus> Peer(std::string_view publicKeyHex) const;
  DropCounts Drops() const;
  // Runs the timers that are due now; for callers that injected a clock.
  void RunTimers();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Key helpers, all in 64 lower-case hexadecimal digits.
std::string generatePrivateKeyHex();
base::Result<std::string> publicKeyHex(std::string_view privateKeyHex);

// The same over raw bytes, for holders that keep keys in another encoding.
// A private key is clamped as X25519 wants it.
using KeyBytes = std::array<std::uint8_t, 32>;
KeyBytes generatePrivateKey();
KeyBytes publicKeyOf(const KeyBytes& privateKey);

}  // namespace wireguard
