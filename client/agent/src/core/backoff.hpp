#pragma once
// The reconnect loop's decisions between two attempts: the back-off step,
// the key-in-use limit, the wait with its jitter and the retry text. Pure
// logic, so every rule is testable without a network or a clock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/timings.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace agent::core {

// Why a TLS handshake failed, as far as the retry texts care.
enum class TLSFailure { None, NotTLS, Untrusted };

inline constexpr std::string_view keyInUseText =
    "bu cihaz anahtarıyla başka bir Quarno istemcisi (terminaldeki 'quarno' ya da sistem servisi) şu an "
    "bağlı (409); onu kapatıp yeniden bağlanın";

// The keepalive closed the link because its ping went unanswered: "keepalive yanitsiz".
extern const base::Error errKeepaliveUnanswered;

// A uniformly random value in [0, bound], from Timings::Random or the process's generator.
std::uint64_t uniformUpTo(const Timings& t, std::uint64_t bound);

// Go's Duration.Round: to a multiple of `unit`, halves away from zero.
base::Duration roundDuration(base::Duration d, base::Duration unit);

struct backoffWait {
  base::Duration wait{};
  bool cleanClose = false;  // the step is not grown after this wait
  std::string retryText;
};

class backoffPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  explicit backoffPolicy(const Timings& t) : t_(t), step_(t.BackoffStart) {}

  // Steps 3 and 4 of a pass: a network change resets the step; a key-in-use
  // result older than the limit gives the fatal error to end with.
  std::optional<base::Error> noteResult(const std::optional<base::Error>& result, bool netChanged,
                                        Clock::time_point now);

  // Steps 7 to 9: the wait and the text to show, for an attempt that lasted `lasted`.
  backoffWait plan(const std::optional<base::Error>& result, base::Duration lasted, TLSFailure tls);

  // The wait passed without a wake-up: grow the step up to `maxBackoff`.
  void grow(base::Duration maxBackoff);
  // A wake-up ended the wait.
  void reset() { step_ = t_.BackoffStart; }

  base::Duration step() const { return step_; }

 private:
  const Timings& t_;
  base::Duration step_;
  std::optional<Clock::time_point> keyInUseSince_;
};

// The text of the "reconnecting" status for a result and a wait.
std::string retryText(const std::optional<base::Error>& result, base::Duration wait, TLSFailure tls);

}  // namespace agent::core
