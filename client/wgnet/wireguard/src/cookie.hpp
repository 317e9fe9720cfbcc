#pragma once
// The protocol's defence against handshake floods.
//
// mac1 (keyed by our public key) is checked before any DH, so a packet from
// someone who does not know our key costs one BLAKE2s. Under load, a
// handshake message must also carry mac2, keyed by a cookie that only the
// sender's address can earn: the cookie reply hands it out sealed to the
// mac1 it answers, and the secret behind it turns over every two minutes.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "crypto.hpp"

namespace wireguard {

using SteadyTime = std::chrono::steady_clock::time_point;

// Responder side: checks mac1 and mac2 of incoming messages and makes cookie replies.
class CookieChecker {
 public:
  void init(const crypto::Bytes32& ourPublic, std::chrono::nanoseconds secretLifetime);
  // `size` is the whole message; the MACs are its last 32 bytes.
  bool checkMac1(const std::uint8_t* msg, std::size_t size) const;
  bool checkMac2(const std::uint8_t* msg, std::size_t size, crypto::View src, SteadyTime now);
  void createReply(const std::uint8_t* msg, std::size_t size, std::uint32_t receiver, crypto::View src, SteadyTime now,
                   std::uint8_t* out);

 private:
  crypto::Mac cookieFor(crypto::View src, SteadyTime now);  // under mu_

  crypto::Bytes32 mac1Key_{};
  crypto::Bytes32 sealKey_{};
  std::chrono::nanoseconds lifetime_{};
  std::mutex mu_;
  crypto::Secret secret_;  // guarded by mu_
  SteadyTime secretSet_{};
  bool haveSecret_ = false;
};

// Initiator side, one per peer: adds the MACs to our handshake messages and
// keeps the cookie a reply gave us.
class CookieGenerator {
 public:
  void init(const crypto::Bytes32& peerPublic, std::chrono::nanoseconds cookieLifetime);
  void addMacs(std::uint8_t* msg, std::size_t size, SteadyTime now);
  // False when the reply does not open with the last mac1 we sent.
  bool consumeReply(const std::uint8_t* reply, SteadyTime now);

 private:
  crypto::Bytes32 mac1Key_{};
  crypto::Bytes32 sealKey_{};
  std::chrono::nanoseconds lifetime_{};
  std::mutex mu_;
  crypto::Mac lastMac1_{};  // guarded by mu_
  bool haveLastMac1_ = false;
  crypto::Mac cookie_{};
  SteadyTime cookieSet_{};
  bool haveCookie_ = false;
};

}  // namespace wireguard
