#include "tunnels/tunnel_table.hpp"

#include <algorithm>

namespace agent::tunnels {

void tunnelTable::taken::end() {
  cancel();
  if (queue) queue->stop();
  if (conn) conn->close();
}

tunnelTable::taken tunnelTable::takeLocked(tunnelEntry& entry) {
  if (entry.closed_) return {};
  entry.closed_ = true;
  return {entry.cancel_, std::move(entry.conn_), std::move(entry.queue_)};
}

std::shared_ptr<tunnelEntry> tunnelTable::reserve(std::uint64_t id, std::string tunnelID, bool datagram,
                                                  const base::Context& parent, tunnelMeter meter) {
  auto entry =
      std::make_shared<tunnelEntry>(id, std::move(tunnelID), datagram, base::withCancel(parent), std::move(meter));
  taken old;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      if (entries_.size() >= limit_) return nullptr;
      entries_.emplace(id, entry);
    } else {
      // The service reused the id of a tunnel it can no longer reach: that
      // one ends here rather than lingering.
      it->second->displaced_ = true;
      old = takeLocked(*it->second);
      it->second = entry;
    }
  }
  old.end();
  return entry;
}

bool tunnelTable::attach(const std::shared_ptr<tunnelEntry>& entry, std::shared_ptr<localConn> conn) {
  {
    std::lock_guard lock(mu_);
    if (!entry->closed_) {
      entry->conn_ = std::move(conn);
      return true;
    }
  }
  conn->close();
  return false;
}

std::optional<tunnelTable::found> tunnelTable::find(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second->conn_) return std::nullopt;
  return found{it->second, it->second->conn_};
}

std::shared_ptr<writeQueue> tunnelTable::queueOf(const std::shared_ptr<tunnelEntry>& entry,
                                                 const std::function<std::shared_ptr<writeQueue>()>& make) {
  {
    std::lock_guard lock(mu_);
    if (entry->closed_) return nullptr;
    if (entry->queue_) return entry->queue_;
  }
  // Made outside the lock: a queue starts a task of its own.
  auto made = make();
  {
    std::lock_guard lock(mu_);
    if (!entry->closed_) {
      if (!entry->queue_) entry->queue_ = made;
      if (entry->queue_ == made) return made;
      auto existing = entry->queue_;
      made->stop();
      return existing;
    }
  }
  made->stop();
  return nullptr;
}

std::shared_ptr<writeQueue> tunnelTable::queueIfAny(const std::shared_ptr<tunnelEntry>& entry) const {
  std::lock_guard lock(mu_);
  return entry->queue_;
}

bool tunnelTable::close(const std::shared_ptr<tunnelEntry>& entry) {
  taken resources;
  bool speaks = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(entry->id);
    if (it != entries_.end() && it->second == entry) {
      entries_.erase(it);
      speaks = true;
    } else {
      speaks = it == entries_.end() && !entry->displaced_;
    }
    resources = takeLocked(*entry);
  }
  resources.end();
  return speaks;
}

void tunnelTable::closeID(std::uint64_t id) {
  std::shared_ptr<tunnelEntry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = it->second;
  }
  (void)close(entry);
}

void tunnelTable::closeTunnels(const std::vector<std::string>& tunnelIDs) {
  if (tunnelIDs.empty()) return;
  std::vector<taken> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (std::find(tunnelIDs.begin(), tunnelIDs.end(), it->second->tunnelID) == tunnelIDs.end()) {
        ++it;
        continue;
      }
      closing.push_back(takeLocked(*it->second));
      it = entries_.erase(it);
    }
  }
  for (auto& t : closing) t.end();
}

void tunnelTable::closeAll() {
  std::vector<taken> closing;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : entries_) closing.push_back(takeLocked(*entry));
    entries_.clear();
  }
  for (auto& t : closing) t.end();
}

bool tunnelTable::current(const std::shared_ptr<tunnelEntry>& entry) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry->id);
  return it != entries_.end() && it->second == entry;
}

std::size_t tunnelTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace agent::tunnels
