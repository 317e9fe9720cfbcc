#include "localctl/endpoint.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "config/config.hpp"

namespace localctl {
namespace {

struct CandidateOverride {
  std::mutex mu;
  std::optional<std::vector<Endpoint>> list;
};

CandidateOverride& candidateOverride() {
  static CandidateOverride o;
  return o;
}

}  // namespace

base::Result<Endpoint> UserEndpoint() {
  auto dir = config::UserConfigDir();
  if (!dir) return base::fail(std::move(dir.error()));
  return Endpoint{*dir + "/quarno/ctl/ctl.sock", false};
}

std::vector<Endpoint> Candidates() {
  {
    auto& o = candidateOverride();
    std::lock_guard lock(o.mu);
    if (o.list) return *o.list;
  }
  std::vector<Endpoint> out;
  if (auto user = UserEndpoint()) out.push_back(std::move(*user));
  out.push_back(Endpoint{ServiceSocketPath, true});
  return out;
}

ScopedCandidatesForTest::ScopedCandidatesForTest(std::vector<Endpoint> list) {
  auto& o = candidateOverride();
  std::lock_guard lock(o.mu);
  o.list = std::move(list);
}

ScopedCandidatesForTest::~ScopedCandidatesForTest() {
  auto& o = candidateOverride();
  std::lock_guard lock(o.mu);
  o.list.reset();
}

}  // namespace localctl
