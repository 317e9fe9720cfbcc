#include "core/seam_updater.hpp"

namespace agent::core {

void runUpdater(const base::Context&) {}

void startUpdateWatch(const base::Context&) {}

void confirmUpdate() {}

void maybeUpdate(const base::Context&, std::string_view reason, const base::Logger& log) {
  log.debug("guncelleme denetimi bu surumde yok", "neden", reason);
}

}  // namespace agent::core
