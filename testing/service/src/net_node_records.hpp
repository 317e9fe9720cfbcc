#pragma once
// How the coordinator keeps what a node reports and lets a test wait for it.
#include "base/json.hpp"
#include "base/sprintf.hpp"
#include "net_coordinator.hpp"

namespace service::net {

template <class R>
void Coordinator::keepFromNode(const Link& link, const std::string& text, const std::function<void(Node&, R&)>& keep) {
  R record;
  if (!base::json::decode(text, record)) return;
  {
    std::lock_guard lock(mu_);
    Node* node = senderLocked(link);
    if (!node) return;
    keep(*node, record);
  }
  cv_.notify_all();
}

template <class T>
base::Result<T> Coordinator::awaitNode(const std::string& which, Millis timeout, std::string_view what,
                                       const std::function<std::optional<T>(const Node&)>& pick) const {
  std::unique_lock lock(mu_);
  std::optional<T> got;
  base::Result<const Node*> node = nullptr;
  const bool done = cv_.wait_for(lock, timeout, [&] {
    node = findLocked(which);
    if (node) got = pick(**node);
    return got.has_value();
  });
  if (!node) return base::fail(node.error());
  if (!done) return base::fail(base::errorf("%q dugumunden %v icinde beklenen %s gelmedi", which, timeout, what));
  return std::move(*got);
}

}  // namespace service::net
