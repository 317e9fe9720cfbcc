#include "base/run_polling.hpp"

namespace base {

void runPolling(boost::asio::io_context& io, std::chrono::nanoseconds spin) {
  using clock = std::chrono::steady_clock;
  // Whether the last idle stretch ended within `spin`: work comes back soon.
  bool busyTraffic = false;
  for (;;) {
    if (io.poll() > 0) continue;
    if (io.stopped()) return;  // stopped, or no work left
    if (busyTraffic) {
      bool got = false;
      for (const auto until = clock::now() + spin; !got && clock::now() < until;) {
        got = io.poll() > 0;
        if (io.stopped()) return;
      }
      if (got) continue;
    }
    const auto idleFrom = clock::now();
    if (io.run_one() == 0) return;
    busyTraffic = clock::now() - idleFrom <= spin;
  }
}

}  // namespace base
