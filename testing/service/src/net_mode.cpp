// The nodes' TUN-mode reports: kept for the test as they came, and the
// newest one is the node's `tun` in the others' maps and its own.
#include "net_node_records.hpp"
#include "protocol/envelope.hpp"

namespace service::net {

void Coordinator::recordMode(const std::shared_ptr<Link>& link, const std::string& text) {
  keepFromNode<protocol::NetMode>(*link, text, [this](Node& node, protocol::NetMode& report) {
    appendBounded(node.modes, report.TUN, kKeptNetModes);
    if (node.tun == report.TUN) return;
    node.tun = report.TUN;
    ++epoch_;
    // The node learns its own entry with the next map it gets.
    sendDeltaLocked(peerOf(node), node.key);
  });
}

base::Result<std::vector<bool>> Coordinator::modes(const std::string& which) const {
  return historyOf(which, &Node::modes);
}

base::Result<std::vector<bool>> Coordinator::awaitModes(const std::string& which,
                                                        const std::function<bool(const std::vector<bool>&)>& done,
                                                        Millis timeout) const {
  return awaitHistory(which, &Node::modes, "net_mode", done, timeout);
}

}  // namespace service::net
