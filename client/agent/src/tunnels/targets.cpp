#include "tunnels/targets.hpp"

namespace agent::tunnels {

namespace {
std::string trimOneSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}
}  // namespace

targetTable::targetTable(std::string localURL, std::shared_ptr<qappTable> qapp)
    : localURL_(trimOneSlash(std::move(localURL))), qapp_(std::move(qapp)) {}

std::vector<std::string> targetTable::SetTargets(const std::vector<protocol::TunnelSpec>& specs) {
  std::map<std::string, std::string> next;
  for (const auto& s : specs) next[s.ID] = s.Target;
  std::vector<std::string> changed;
  std::lock_guard lock(mu_);
  for (const auto& [id, target] : targets_) {
    auto it = next.find(id);
    if (it == next.end() || it->second != target) changed.push_back(id);
  }
  targets_ = std::move(next);
  return changed;
}

std::string targetTable::targetFor(const std::string& tunnelID) const {
  std::string target;
  {
    std::lock_guard lock(mu_);
    auto it = targets_.find(tunnelID);
    if (it != targets_.end()) target = it->second;
  }
  if (target.empty()) return localURL_;
  target = trimOneSlash(std::move(target));
  if (target.starts_with("qapp://")) return qappBase(qapp_.get(), target);
  return target;
}

bool targetTable::known(const std::string& tunnelID) const {
  std::lock_guard lock(mu_);
  return targets_.contains(tunnelID);
}

}  // namespace agent::tunnels
