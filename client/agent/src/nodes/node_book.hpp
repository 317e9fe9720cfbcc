#pragma once
// The node book: which server address the next connection attempt dials.
//
// Seeds (the configured addresses, the first being the current server
// address) and the service's hints (from "hello_ack", or the cache file a
// previous run left) are ranked by rankNodes. When the choice is open (no
// unfailed assigned node first, at least two live candidates, one of them
// unmeasured) the unmeasured ones are probed in parallel, at most
// maxProbesPerRound of them and for at most the round limit, before the pick.
// Failures count for failureMemory, round trips for rttMemory.
//
// One mutex guards the book; no I/O runs under it (the cache is read and
// written, and the probes run, with it released). Any thread may call
// snapshot; pick runs on the executor the probes should use.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "nodes/node_rank.hpp"
#include "protocol/link.hpp"

namespace agent::nodes {

inline constexpr base::Duration failureMemory = std::chrono::minutes(15);
inline constexpr base::Duration rttMemory = std::chrono::minutes(2);
inline constexpr std::size_t maxHints = 64;
inline constexpr std::size_t maxProbesPerRound = 8;

// A connect (and TLS handshake) to the address: its round trip, or why it failed.
using probeFunc = std::function<boost::asio::awaitable<base::Result<base::Duration>>(base::Context, std::string)>;
using clockFunc = std::function<base::Time()>;

struct bookOptions {
  std::string cachePath;  // empty: no cache file
  base::Logger log = base::Logger::discard();
  probeFunc probe;  // none: never measures
  clockFunc now;    // none: the system clock
  base::Duration probeRound = std::chrono::seconds(4);
};

class nodeBook : public std::enable_shared_from_this<nodeBook> {
 public:
  explicit nodeBook(bookOptions o);

  // Trimmed, empty and repeated (sameAddr) entries dropped. A list whose
  // first entry is the old first seed keeps what the book learnt; any other
  // resets it and loads the cache of the new first seed.
  void setSeeds(const std::vector<std::string>& list);
  // The address to dial; `serverAddr` when there is no candidate. A new
  // server address becomes the first seed first.
  boost::asio::awaitable<std::string> pick(base::Context ctx, std::string serverAddr);
  // Probes the unmeasured, unfailed `candidates` (ranking order, at most
  // maxProbesPerRound) in parallel; a failed probe marks its address failed.
  boost::asio::awaitable<void> measure(base::Context ctx, std::vector<nodeCandidate> candidates);
  // After a failed dial or hello; never after a refusal that names its cause.
  void markFail(const std::string& addr);
  // After "hello_ack" on `addr`: its hints, assignment and node id are kept,
  // and the cache is written when hints exist.
  void connected(const std::string& addr, const protocol::HelloAck& ack);
  // The node id of the last connection when the next dial goes elsewhere.
  std::string prevNodeFor(const std::string& addr) const;

  struct view {
    std::string current;  // address of the last successful connection
    std::vector<nodeCandidate> candidates;
    bool hasHints = false;
  };
  view snapshot() const;

 private:
  base::Time now() const;
  // The ranking inputs that still count; mu_ held.
  rankInput input() const;
  std::vector<nodeCandidate> rank() const;
  // Records one probe's outcome.
  void noteProbe(const std::string& addr, const base::Result<base::Duration>& rtt);

  struct rttEntry {
    base::Duration d{};
    base::Time at;
  };

  const std::string cachePath_;
  const base::Logger log_;
  const probeFunc probe_;
  const clockFunc now_;
  const base::Duration probeRound_;

  mutable std::mutex mu_;
  std::vector<std::string> seeds_;
  std::vector<protocol::NodeHint> nodes_;
  std::string assigned_;
  std::string lastNodeID_;
  std::string lastAddr_;
  std::string current_;
  std::map<std::string, base::Time> failedAt_;
  std::map<std::string, rttEntry> rtt_;
};

}  // namespace agent::nodes
