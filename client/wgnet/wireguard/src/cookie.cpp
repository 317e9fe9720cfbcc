#include "cookie.hpp"

#include <cstring>

#include "noise.hpp"

namespace wireguard {
namespace {

crypto::View text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

void keysFor(const crypto::Bytes32& pub, crypto::Bytes32& mac1Key, crypto::Bytes32& sealKey) {
  mac1Key = crypto::hash({text("mac1----"), pub});
  sealKey = crypto::hash({text("cookie--"), pub});
}

}  // namespace

void CookieChecker::init(const crypto::Bytes32& ourPublic, std::chrono::nanoseconds secretLifetime) {
  keysFor(ourPublic, mac1Key_, sealKey_);
  lifetime_ = secretLifetime;
}

bool CookieChecker::checkMac1(const std::uint8_t* msg, std::size_t size) const {
  const std::size_t off = size - 2 * crypto::kMacLen;
  const auto want = crypto::mac(mac1Key_, {msg, off});
  return crypto::equalCT(want.data(), msg + off, crypto::kMacLen);
}

crypto::Mac CookieChecker::cookieFor(crypto::View src, SteadyTime now) {
  if (!haveSecret_ || now - secretSet_ >= lifetime_) {
    crypto::randomBytes(secret_.b);
    secretSet_ = now;
    haveSecret_ = true;
  }
  return crypto::mac(secret_.view(), src);
}

bool CookieChecker::checkMac2(const std::uint8_t* msg, std::size_t size, crypto::View src, SteadyTime now) {
  crypto::Mac cookie;
  {
    std::lock_guard lock(mu_);
    if (!haveSecret_ || now - secretSet_ >= lifetime_) return false;
    cookie = crypto::mac(secret_.view(), src);
  }
  const std::size_t off = size - crypto::kMacLen;
  const auto want = crypto::mac(cookie, {msg, off});
  return crypto::equalCT(want.data(), msg + off, crypto::kMacLen);
}

void CookieChecker::createReply(const std::uint8_t* msg, std::size_t size, std::uint32_t receiver, crypto::View src,
                                SteadyTime now, std::uint8_t* out) {
  crypto::Mac cookie;
  {
    std::lock_guard lock(mu_);
    cookie = cookieFor(src, now);
  }
  std::memset(out, 0, noise::kCookieReplySize);
  out[0] = noise::kCookieReply;
  noise::putLe32(out + 4, receiver);
  crypto::randomBytes({out + 8, crypto::kXNonceLen});
  const crypto::View mac1(msg + size - 2 * crypto::kMacLen, crypto::kMacLen);
  crypto::xseal(out + 32, sealKey_, {out + 8, crypto::kXNonceLen}, cookie, mac1);
}

void CookieGenerator::init(const crypto::Bytes32& peerPublic, std::chrono::nanoseconds cookieLifetime) {
  keysFor(peerPublic, mac1Key_, sealKey_);
  lifetime_ = cookieLifetime;
}

void CookieGenerator::addMacs(std::uint8_t* msg, std::size_t size, SteadyTime now) {
  const std::size_t off1 = size - 2 * crypto::kMacLen, off2 = size - crypto::kMacLen;
  const auto mac1 = crypto::mac(mac1Key_, {msg, off1});
  std::memcpy(msg + off1, mac1.data(), mac1.size());
  std::lock_guard lock(mu_);
  lastMac1_ = mac1;
  haveLastMac1_ = true;
  if (haveCookie_ && now - cookieSet_ < lifetime_) {
    const auto mac2 = crypto::mac(cookie_, {msg, off2});
    std::memcpy(msg + off2, mac2.data(), mac2.size());
  } else {
    std::memset(msg + off2, 0, crypto::kMacLen);
  }
}

bool CookieGenerator::consumeReply(const std::uint8_t* reply, SteadyTime now) {
  std::lock_guard lock(mu_);
  if (!haveLastMac1_) return false;
  crypto::Mac cookie;
  if (!crypto::xopen(cookie.data(), sealKey_, {reply + 8, crypto::kXNonceLen}, {reply + 32, 32}, lastMac1_))
    return false;
  cookie_ = cookie;
  cookieSet_ = now;
  haveCookie_ = true;
  haveLastMac1_ = false;
  return true;
}

}  // namespace wireguard
