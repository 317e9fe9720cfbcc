// The control socket's two ends in a process of their own, so that a test
// can run either one under another uid (through setpriv):
//   localctl_probe serve PATH REPLY   a peer answering REPLY; prints "ready", runs until killed
//   localctl_probe call PATH          Call "status" on PATH
//   localctl_probe find PATH...       Find among PATH... (user sockets)
// call and find print one JSON line: {"found":..,"error":..,"denied":..}.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ctl_peer.hpp"
#include "localctl/client.hpp"
#include "localctl/errors.hpp"
#include "probe_outcome.hpp"
#include "run_coro.hpp"

namespace {

using namespace std::chrono_literals;

constexpr localctl::Timings kShort{.connect = 1000ms, .exchange = 1000ms, .slowExchange = 1000ms};

int print(bool found, const std::optional<base::Error>& err) {
  localctl::testing::ProbeOutcome o{found, err ? err->text() : "", err && err->is(localctl::ErrDenied)};
  std::cout << base::json::encode(o).value_or("{}") << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") {
    auto peer = localctl::testing::CtlPeer::start(args[1], {.chunks = {args[2]}});
    if (!peer) {
      std::cerr << peer.error().text() << std::endl;
      return 1;
    }
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
  }
  if (args.size() == 2 && args[0] == "call") {
    auto reply = localctl::testing::runToEnd(
        localctl::Call(localctl::Endpoint{args[1], false}, localctl::Request{.Op = "status"}, kShort));
    return print(!reply.err, reply.err);
  }
  if (args.size() >= 2 && args[0] == "find") {
    std::vector<localctl::Endpoint> candidates;
    for (std::size_t i = 1; i < args.size(); ++i) candidates.push_back({args[i], false});
    localctl::ScopedCandidatesForTest scoped(std::move(candidates));
    auto found = localctl::testing::runToEnd(localctl::Find(kShort));
    return print(found.endpoint.has_value(), found.err);
  }
  std::cerr << "usage: localctl_probe serve PATH REPLY | call PATH | find PATH...\n";
  return 2;
}
