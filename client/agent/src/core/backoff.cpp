#include "core/backoff.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include "agent/agent.hpp"
#include "base/sprintf.hpp"

namespace agent::core {

std::uint64_t uniformUpTo(const Timings& t, std::uint64_t bound) {
  if (t.Random) return std::min(t.Random(bound), bound);
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::uint64_t>(0, bound)(gen);
}

base::Duration roundDuration(base::Duration d, base::Duration unit) {
  if (unit <= base::Duration::zero()) return d;
  auto r = d % unit;
  if (d < base::Duration::zero()) {
    r = -r;
    if (r + r < unit) return d + r;
    return d - unit + r;
  }
  if (r + r < unit) return d - r;
  return d + unit - r;
}

std::optional<base::Error> backoffPolicy::noteResult(const std::optional<base::Error>& result, bool netChanged,
                                                     Clock::time_point now) {
  if (netChanged) step_ = t_.BackoffStart;
  if (result && result->is(errDeviceKeyInUse)) {
    if (!keyInUseSince_) keyInUseSince_ = now;
    if (now - *keyInUseSince_ > t_.KeyInUseLimit) {
      return FatalError{std::string(keyInUseText), errDeviceKeyInUse}.toError();
    }
  } else {
    keyInUseSince_.reset();
  }
  return std::nullopt;
}

backoffWait backoffPolicy::plan(const std::optional<base::Error>& result, base::Duration lasted, TLSFailure tls) {
  if (lasted >= t_.LongConnection) step_ = t_.BackoffStart;
  backoffWait w;
  const auto jitter = base::Duration(uniformUpTo(t_, static_cast<std::uint64_t>(step_.count() / 4)));
  if (result && result->is(errServerClosedCleanly)) {
    const auto spread = std::max<std::int64_t>(t_.CleanCloseSpread.count(), 1);
    w.wait = t_.CleanCloseBase + base::Duration(uniformUpTo(t_, static_cast<std::uint64_t>(spread - 1)));
    w.cleanClose = true;
    step_ = t_.BackoffStart;
  } else {
    w.wait = step_ + jitter;
  }
  w.retryText = retryText(result, w.wait, tls);
  return w;
}

void backoffPolicy::grow(base::Duration maxBackoff) {
  if (step_ < maxBackoff) {
    // Doubling saturates: a step near the limit of the type stays there.
    step_ = step_ > base::Duration::max() / 2 ? base::Duration::max() : step_ * 2;
  }
  step_ = std::min(step_, maxBackoff);
}

std::string retryText(const std::optional<base::Error>& result, base::Duration wait, TLSFailure tls) {
  const std::string w = base::formatDuration(roundDuration(wait, std::chrono::seconds(1)));
  if (result) {
    if (tls == TLSFailure::NotTLS) return "Sunucu şifresiz (HTTP) çalışıyor — Ayarlar'dan 'Şifrelemeyi kapat'ı seçin";
    if (result->is(errDeviceKeyInUse)) return base::sprintf("%s; %s sonra yeniden denenecek", keyInUseText, w);
    if (result->is(errRateLimited)) {
      return base::sprintf("sunucu çok fazla bağlantı denemesi nedeniyle bekletiyor (429), %s sonra yeniden denenecek",
                           w);
    }
    if (tls == TLSFailure::Untrusted) return "Sertifika doğrulanamadı — Ayarlar'dan CA sertifikası (server.crt) seçin";
    if (result->is(errKeepaliveUnanswered)) {
      return base::sprintf("bağlantı koptu (sunucu keepalive'a yanıt vermedi), %s sonra yeniden denenecek", w);
    }
  }
  return base::sprintf("bağlantı koptu, %s sonra yeniden denenecek", w);
}

}  // namespace agent::core
