#pragma once
// The process entry that the desktop's main and the headless test program
// share: the update-apply mode, the wait for an older process, the
// application object, the shell's run, and the end of the process.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "desktop/app.hpp"

namespace desktop {

struct ParsedArgs {
  bool hidden = false;  // accepted and ignored here: the window always starts shown
  pid_t waitPID = 0;
};

// "--hidden" sets the flag; "--qn-wait-pid" consumes the next argument
// whether or not it parses, and takes it when it is a decimal above 0 (a
// later valid one wins). Everything else is ignored.
ParsedArgs parseArgs(std::span<const std::string> args);

// Probes the process every 100 ms until it is gone or `limit` has passed.
void waitPIDExit(pid_t pid, std::chrono::milliseconds limit);

// The update-apply mode: the exit code for the arguments after "--qn-apply-update".
int runApplyUpdate(std::span<const std::string> args);

// Runs the process and never returns. With "--qn-apply-update" first, exits
// with runApplyUpdate's code. Otherwise: the wait, NewApp, then `runShell`,
// which starts the shell (calling App::startup and the other hooks) and
// returns the exit status when it ends; a `runShell` that destroys its shell
// calls App::endShell before it does. Then App::endShell (the embedded agent
// cancelled and waited for, the shell detached; once only), the log closed,
// and the process ended with _exit, so no destructor runs beside a live
// agent thread.
[[noreturn]] void runEntry(std::span<const std::string> args, AppDeps deps, const std::function<int(App&)>& runShell);

}  // namespace desktop
