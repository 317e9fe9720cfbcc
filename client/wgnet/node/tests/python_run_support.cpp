#include <chrono>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "python_run.hpp"

namespace wgtest {

base::Result<int> runPython(std::vector<std::string> args, std::string& out) {
  using namespace std::chrono_literals;
  auto child = fixtures::ChildProcess::start(
      {.program = fixtures::systemPython(), .args = std::move(args), .env = {"PATH=/usr/bin:/bin"}});
  if (!child) return std::unexpected(child.error());
  auto rest = child->readRest(30s);
  if (!rest) return std::unexpected(rest.error());
  out = *rest;
  return child->wait(30s);
}

}  // namespace wgtest
