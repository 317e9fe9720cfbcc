#pragma once
// The bound operations of App arrive on the shell's threads, the controllers
// speak coroutines: each blocking call runs its operation on a private loop.
#include "base/await_result.hpp"

namespace desktop {

using base::awaitResult;

}  // namespace desktop
