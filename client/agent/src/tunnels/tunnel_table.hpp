#pragma once
// The WebSocket or stream tunnels of one link, keyed by the id the service
// chose, from the open (the local dial) to the close.
//
// The service may reuse an id. A new open displaces the tunnel the id named,
// and every later step of the old tunnel (its clean-up, its queue's failure,
// the end of its dial) acts on its own entry only: entries are closed and
// forgotten by identity, never by id. Only the entry an id names may speak
// for the id to the service (its close message, its credit window).
//
// The table holds at most `limit` entries; an open beyond it is refused.
// Entries' fields are guarded by the table's lock; nothing is closed or
// called under it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "flow/local_conn.hpp"
#include "flow/write_queue.hpp"
#include "tunnels/tunnel_stats.hpp"

namespace agent::tunnels {

class tunnelTable;

class tunnelEntry {
 public:
  const std::uint64_t id;
  const std::string tunnelID;
  const bool datagram;  // a UDP stream: each frame is one datagram
  // Ends when the tunnel is closed (by the service, a configuration change or
  // the link's end); bounds the local dial and tells an open that finished
  // too late that nobody waits for it.
  const base::Context ctx;
  // The tunnel's counters, asked for once at the open.
  const tunnelMeter meter;

  tunnelEntry(std::uint64_t id, std::string tunnelID, bool datagram, base::CancelableContext life, tunnelMeter meter)
      : id(id),
        tunnelID(std::move(tunnelID)),
        datagram(datagram),
        ctx(life.ctx),
        meter(std::move(meter)),
        cancel_(std::move(life.cancel)) {}

 private:
  friend class tunnelTable;
  base::CancelFunc cancel_;
  bool closed_ = false;
  bool displaced_ = false;  // a newer open took the id
  std::shared_ptr<localConn> conn_;
  std::shared_ptr<writeQueue> queue_;
};

class tunnelTable {
 public:
  explicit tunnelTable(std::size_t limit) : limit_(limit) {}

  // A new entry under `id`, its context derived from `parent`; a tunnel the
  // id still named is closed. None when `limit` tunnels are open.
  std::shared_ptr<tunnelEntry> reserve(std::uint64_t id, std::string tunnelID, bool datagram,
                                       const base::Context& parent, tunnelMeter meter = {});
  // Gives the entry its open connection. False when the entry was closed
  // meanwhile; the connection is closed then.
  bool attach(const std::shared_ptr<tunnelEntry>& entry, std::shared_ptr<localConn> conn);

  struct found {
    std::shared_ptr<tunnelEntry> entry;
    std::shared_ptr<localConn> conn;
  };
  // The open tunnel the id names now; none while it is still being opened.
  std::optional<found> find(std::uint64_t id) const;
  // The entry's write queue, made by `make` on first use; none once the entry is closed.
  std::shared_ptr<writeQueue> queueOf(const std::shared_ptr<tunnelEntry>& entry,
                                      const std::function<std::shared_ptr<writeQueue>()>& make);
  // The queue made so far, if any.
  std::shared_ptr<writeQueue> queueIfAny(const std::shared_ptr<tunnelEntry>& entry) const;

  // Closes the entry (ends its context, stops its queue, closes its
  // connection; a second close does nothing) and forgets it. True when the
  // entry still speaks for its id: no other tunnel has taken the id since.
  bool close(const std::shared_ptr<tunnelEntry>& entry);
  // Closes what the id names now.
  void closeID(std::uint64_t id);
  // Closes every tunnel of the given tunnel ids.
  void closeTunnels(const std::vector<std::string>& tunnelIDs);
  // Closes everything (the link is gone).
  void closeAll();

  // Whether the id names this entry now.
  bool current(const std::shared_ptr<tunnelEntry>& entry) const;
  std::size_t size() const;
  std::size_t limit() const noexcept { return limit_; }

 private:
  // Takes the entry's resources out under the lock; the caller ends them after.
  struct taken {
    base::CancelFunc cancel;
    std::shared_ptr<localConn> conn;
    std::shared_ptr<writeQueue> queue;
    void end();
  };
  static taken takeLocked(tunnelEntry& entry);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<tunnelEntry>> entries_;
};

}  // namespace agent::tunnels
