#pragma once
// Process-wide display resources (the input injector's connection, for one)
// register a closer here; the agent runs them all whenever its Run returns,
// so that nothing of the screen outlives the agent that used it.
#include <functional>

namespace capture {

void onCaptureShutdown(std::function<void()> closer);
// Runs every registered closer once and forgets it; safe from any thread.
void captureShutdown();

}  // namespace capture
