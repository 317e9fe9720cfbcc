#pragma once
// An I/O loop for a thread that carries latency-bound traffic. It runs an
// io_context like io_context::run(), but a thread that runs out of handlers
// keeps polling for up to `spin` before it sleeps in the kernel, as long as
// its previous idle stretch was no longer than that. Waking a sleeping
// thread costs tens of microseconds on a virtual machine, more than a round
// trip through a loopback service takes; an idle thread, whose work comes
// seconds apart, never spins.
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace base {

// Returns, as run() does, once `io` is stopped or has no work left.
void runPolling(boost::asio::io_context& io, std::chrono::nanoseconds spin);

}  // namespace base
