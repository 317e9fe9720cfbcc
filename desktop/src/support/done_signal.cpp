#include "support/done_signal.hpp"

#include <memory>

namespace desktop {

bool sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d) {
  auto woken = std::make_shared<DoneSignal>();
  auto reg = ctx.onCancel([woken] { woken->close(); });
  woken->wait(std::chrono::ceil<std::chrono::milliseconds>(d));
  return !ctx.done();
}

}  // namespace desktop
