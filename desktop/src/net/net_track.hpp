#pragma once
// What the user created through the desktop's own agent, kept so that it
// comes back after a reconnect: temporary shares (the service ends them with
// the connection) and local access listeners (they end with it too).
//
// A share is known by port and protocol, an empty protocol counting as
// "tcp"; a listener by its local address. `mu_` guards the lists and is
// never held across a controller call or a wait; `reapplyMu_` is held for a
// whole re-application so that two never run at once.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "desktop/timings.hpp"
#include "localctl/net_controller.hpp"

namespace desktop {

// A controller that can also wait for its network to be ready.
class netReadier {
 public:
  virtual ~netReadier() = default;
  virtual boost::asio::awaitable<base::Result<void>> NetWaitReady(base::Context ctx) = 0;
};

struct wantedShare {
  localctl::ShareSpec spec;             // as sent, with the name the agent reported
  std::optional<base::Time> expiresAt;  // none: no expiry
  bool seen = false;                    // present in a share list
  std::uint64_t seenEpoch = 0;          // the connection of that sighting
  std::string err;                      // why its last re-creation failed
};

struct netBind {
  std::string target;
  std::string local;  // the bound local address
  std::string mode;   // "embedded" or "service": the backend that opened it
  std::string err;    // why reopening it failed
};

// The clock and the pause of a re-application; tests put fakes here.
struct netClock {
  std::function<base::Time()> now;
  // True when the whole pause passed, false when the context ended first.
  std::function<bool(const base::Context&, std::chrono::milliseconds)> sleep;
};
netClock realNetClock();

class netTrack {
 public:
  // Replaces the entry with the same port and protocol, else appends one.
  void addShare(localctl::ShareSpec spec, std::optional<base::Time> expiresAt);
  void removeShare(std::int64_t port, std::string_view proto);
  // A share list seen: entries in it are marked seen in this epoch; entries
  // seen earlier in this epoch and now missing have gone and are dropped;
  // the others wait to come back after the reconnect.
  void observe(const std::vector<localctl::ShareInfo>& list);
  // One more connection.
  void bumpEpoch();
  void addBind(std::string target, std::string local, std::string mode);
  void removeBind(std::string_view local);
  bool hasBind(std::string_view local);
  void setBindErr(std::string_view local, std::string text);
  std::vector<netBind> bindRows(std::string_view mode);
  // "name (port/proto): error" for each share whose re-creation failed.
  std::vector<std::string> warnings();
  // Forgets both lists; the epoch stays.
  void clear();

  // Re-creates the missing temporary shares and reopens the embedded
  // listeners through `ctl`, stopping as soon as `isCurrent` says the agent
  // was replaced. Failures are logged and kept for the page, never returned.
  void reapply(const base::Context& ctx, localctl::NetController& ctl, const std::function<bool()>& isCurrent,
               const base::Logger& log, const netClock& clock, const Timings& t);

  std::uint64_t epoch();
  std::vector<wantedShare> shares();

 private:
  std::mutex mu_;
  std::uint64_t epoch_ = 0;
  std::vector<wantedShare> shares_;
  std::vector<netBind> binds_;
  std::mutex reapplyMu_;
};

}  // namespace desktop
