#pragma once
// Hooks of the agent's self-update. The updater, its marker watch and the
// confirmation of a pending update come with the self-update issue; until
// then an agent never updates itself and these do nothing.
#include <string_view>

#include "base/context.hpp"
#include "base/log.hpp"

namespace agent::core {

// The periodic update check, on Run's context.
void runUpdater(const base::Context& ctx);
// The watch of the update markers beside the executable.
void startUpdateWatch(const base::Context& ctx);
// A successful handshake confirms a pending update.
void confirmUpdate();
// One update check for `reason` ("sunucu-push" for the service's signal).
void maybeUpdate(const base::Context& ctx, std::string_view reason, const base::Logger& log);

}  // namespace agent::core
