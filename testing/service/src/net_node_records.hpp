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

// Appends to a history that keeps its newest `limit` entries: a
// long-running stand-in stays bounded.
template <class R>
void appendBounded(std::vector<R>& history, R entry, std::size_t limit) {
  if (history.size() >= limit) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(limit - 1));
  history.push_back(std::move(entry));
}

template <class R>
base::Result<std::vector<R>> Coordinator::historyOf(const std::string& which, std::vector<R> Node::*history) const {
  std::lock_guard lock(mu_);
  auto node = findLocked(which);
  if (!node) return base::fail(node.error());
  return (*node)->*history;
}

template <class R>
base::Result<std::vector<R>> Coordinator::awaitHistory(const std::string& which, std::vector<R> Node::*history,
                                                       std::string_view what,
                                                       const std::function<bool(const std::vector<R>&)>& done,
                                                       Millis timeout) const {
  return awaitNode<std::vector<R>>(which, timeout, what, [&](const Node& n) -> std::optional<std::vector<R>> {
    if (!done(n.*history)) return std::nullopt;
    return n.*history;
  });
}

}  // namespace service::net
