// The nodes' access-log reports, kept for the test as they came.
#include "net_node_records.hpp"

namespace service::net {

void Coordinator::recordAccessLog(const std::shared_ptr<Link>& link, const std::string& text) {
  keepFromNode<protocol::NetAccessLog>(*link, text, [](Node& node, protocol::NetAccessLog& report) {
    appendBounded(node.accessLogs, std::move(report), kKeptNetAccessLogs);
  });
}

base::Result<std::vector<protocol::NetAccessLog>> Coordinator::accessLogs(const std::string& which) const {
  return historyOf(which, &Node::accessLogs);
}

base::Result<std::vector<protocol::NetAccessLog>> Coordinator::awaitAccessLogs(
    const std::string& which, const std::function<bool(const std::vector<protocol::NetAccessLog>&)>& done,
    Millis timeout) const {
  return awaitHistory(which, &Node::accessLogs, "net_access_log", done, timeout);
}

}  // namespace service::net
