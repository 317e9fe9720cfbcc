// The nodes' access-log reports, kept for the test as they came.
#include "net_node_records.hpp"

namespace service::net {

void Coordinator::recordAccessLog(const std::shared_ptr<Link>& link, const std::string& text) {
  keepFromNode<protocol::NetAccessLog>(*link, text, [](Node& node, protocol::NetAccessLog& report) {
    // A long-running stand-in keeps a bounded history.
    if (node.accessLogs.size() == kKeptNetAccessLogs) node.accessLogs.erase(node.accessLogs.begin());
    node.accessLogs.push_back(std::move(report));
  });
}

base::Result<std::vector<protocol::NetAccessLog>> Coordinator::accessLogs(const std::string& which) const {
  std::lock_guard lock(mu_);
  auto node = findLocked(which);
  if (!node) return base::fail(node.error());
  return (*node)->accessLogs;
}

base::Result<std::vector<protocol::NetAccessLog>> Coordinator::awaitAccessLogs(
    const std::string& which, const std::function<bool(const std::vector<protocol::NetAccessLog>&)>& done,
    Millis timeout) const {
  return awaitNode<std::vector<protocol::NetAccessLog>>(
      which, timeout, "net_access_log", [&done](const Node& n) -> std::optional<std::vector<protocol::NetAccessLog>> {
        if (!done(n.accessLogs)) return std::nullopt;
        return n.accessLogs;
      });
}

}  // namespace service::net
