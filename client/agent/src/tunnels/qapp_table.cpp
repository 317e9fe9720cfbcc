#include "tunnels/qapp_table.hpp"

namespace agent::tunnels {

void qappTable::set(const std::string& appID, const std::string& service, std::vector<std::string> replicas) {
  std::lock_guard lock(mu_);
  entries_[{appID, service}].replicas = std::move(replicas);
}

std::string qappTable::next(const std::string& appID, const std::string& service) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({appID, service});
  if (it == entries_.end() || it->second.replicas.empty()) return {};
  auto& e = it->second;
  return e.replicas[e.turn++ % e.replicas.size()];
}

std::string qappBase(qappTable* table, std::string_view target) {
  constexpr std::string_view prefix = "qapp://";
  if (table == nullptr || !target.starts_with(prefix)) return std::string(qappUnavailable);
  std::string_view rest = target.substr(prefix.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(qappUnavailable);
  const std::string_view app = rest.substr(0, slash);
  const std::string_view service = rest.substr(slash + 1);
  if (app.empty() || service.empty() || service.find('/') != std::string_view::npos) {
    return std::string(qappUnavailable);
  }
  const std::string replica = table->next(std::string(app), std::string(service));
  if (replica.empty()) return std::string(qappUnavailable);
  return "http://" + replica;
}

}  // namespace agent::tunnels
