#pragma once
// Where a command-line agent or system service of the product listens for
// local control: a per-user socket and the system service's socket.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace localctl {

struct Endpoint {
  std::string Path;
  bool Service = false;  // the system service's socket

  bool operator==(const Endpoint&) const = default;
};

// The system service's socket.
inline constexpr const char* ServiceSocketPath = "/var/run/quarno/ctl.sock";

// "quarno/ctl/ctl.sock" under the user configuration directory; fails only
// when that directory cannot be determined.
base::Result<Endpoint> UserEndpoint();

// The per-user endpoint (left out when UserEndpoint fails), then the system
// service's. Never empty.
std::vector<Endpoint> Candidates();

// Makes Candidates return `list` while it lives, so that tests point the
// search at sockets of their own. Not for the product: nothing else changes
// where the sockets lie.
class ScopedCandidatesForTest {
 public:
  explicit ScopedCandidatesForTest(std::vector<Endpoint> list);
  ~ScopedCandidatesForTest();
  ScopedCandidatesForTest(const ScopedCandidatesForTest&) = delete;
  ScopedCandidatesForTest& operator=(const ScopedCandidatesForTest&) = delete;
};

}  // namespace localctl
