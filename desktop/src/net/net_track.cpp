#include "net/net_track.hpp"

#include <algorithm>

#include "net/net_await.hpp"
#include "net/net_errors.hpp"
#include "support/done_signal.hpp"

namespace desktop {

namespace {

std::string_view protoOf(std::string_view proto) { return proto.empty() ? std::string_view("tcp") : proto; }

bool sameShare(std::int64_t portA, std::string_view protoA, std::int64_t portB, std::string_view protoB) {
  return portA == portB && protoOf(protoA) == protoOf(protoB);
}

bool listed(const std::vector<localctl::ShareInfo>& list, const localctl::ShareSpec& spec) {
  return std::any_of(list.begin(), list.end(),
                     [&](const localctl::ShareInfo& s) { return sameShare(s.Port, s.Proto, spec.Port, spec.Proto); });
}

}  // namespace

netClock realNetClock() {
  return {.now = [] { return base::Time::now(); },
          .sleep = [](const base::Context& ctx, std::chrono::milliseconds d) { return sleepCtx(ctx, d); }};
}

void netTrack::addShare(localctl::ShareSpec spec, std::optional<base::Time> expiresAt) {
  std::lock_guard lock(mu_);
  wantedShare w{.spec = std::move(spec), .expiresAt = expiresAt, .seen = false, .seenEpoch = 0, .err = {}};
  for (auto& s : shares_) {
    if (sameShare(s.spec.Port, s.spec.Proto, w.spec.Port, w.spec.Proto)) {
      s = std::move(w);
      return;
    }
  }
  shares_.push_back(std::move(w));
}

void netTrack::removeShare(std::int64_t port, std::string_view proto) {
  std::lock_guard lock(mu_);
  std::erase_if(shares_, [&](const wantedShare& s) { return sameShare(s.spec.Port, s.spec.Proto, port, proto); });
}

void netTrack::observe(const std::vector<localctl::ShareInfo>& list) {
  std::lock_guard lock(mu_);
  std::erase_if(shares_, [&](wantedShare& s) {
    if (listed(list, s.spec)) {
      s.seen = true;
      s.seenEpoch = epoch_;
      s.err.clear();
      return false;
    }
    // Seen during this connection and gone now: deleted elsewhere or expired.
    return s.seen && s.seenEpoch == epoch_;
  });
}

void netTrack::bumpEpoch() {
  std::lock_guard lock(mu_);
  ++epoch_;
}

void netTrack::addBind(std::string target, std::string local, std::string mode) {
  std::lock_guard lock(mu_);
  for (auto& b : binds_) {
    if (b.local == local) {
      b.target = std::move(target);
      b.mode = std::move(mode);
      b.err.clear();
      return;
    }
  }
  binds_.push_back({.target = std::move(target), .local = std::move(local), .mode = std::move(mode), .err = {}});
}

void netTrack::removeBind(std::string_view local) {
  std::lock_guard lock(mu_);
  std::erase_if(binds_, [&](const netBind& b) { return b.local == local; });
}

bool netTrack::hasBind(std::string_view local) {
  std::lock_guard lock(mu_);
  return std::any_of(binds_.begin(), binds_.end(), [&](const netBind& b) { return b.local == local; });
}

void netTrack::setBindErr(std::string_view local, std::string text) {
  std::lock_guard lock(mu_);
  for (auto& b : binds_) {
    if (b.local == local) b.err = text;
  }
}

std::vector<netBind> netTrack::bindRows(std::string_view mode) {
  std::lock_guard lock(mu_);
  std::vector<netBind> out;
  for (const auto& b : binds_) {
    if (b.mode == mode) out.push_back(b);
  }
  return out;
}

std::vector<std::string> netTrack::warnings() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : shares_) {
    if (s.err.empty()) continue;
    out.push_back(s.spec.Name + " (" + std::to_string(s.spec.Port) + "/" + std::string(protoOf(s.spec.Proto)) +
                  "): " + s.err);
  }
  return out;
}

void netTrack::clear() {
  std::lock_guard lock(mu_);
  shares_.clear();
  binds_.clear();
}

std::uint64_t netTrack::epoch() {
  std::lock_guard lock(mu_);
  return epoch_;
}

std::vector<wantedShare> netTrack::shares() {
  std::lock_guard lock(mu_);
  return shares_;
}

void netTrack::reapply(const base::Context& ctx, localctl::NetController& ctl, const std::function<bool()>& isCurrent,
                       const base::Logger& log, const netClock& clock, const Timings& t) {
  std::lock_guard whole(reapplyMu_);
  std::vector<wantedShare> shares;
  std::vector<netBind> binds;
  {
    std::lock_guard lock(mu_);
    shares = shares_;
    for (const auto& b : binds_) {
      if (b.mode == "embedded") binds.push_back(b);
    }
  }
  if (shares.empty() && binds.empty()) return;

  // Right after a reconnect the node may not exist yet: wait for it while
  // this agent is still the one in use.
  std::vector<localctl::ShareInfo> list;
  for (;;) {
    auto got = awaitResult(ctl.ShareList());
    if (got) {
      list = std::move(*got);
      break;
    }
    if (!isNetUnavailable(got.error())) {
      log.warn("quarno net: paylasimlar okunamadi", "hata", got.error());
      return;
    }
    if (!clock.sleep(ctx, t.NetUnavailableRetry)) return;
    if (!isCurrent()) return;
  }
  if (auto* readier = dynamic_cast<netReadier*>(&ctl)) {
    if (auto ready = awaitResult(readier->NetWaitReady(ctx)); !ready) {
      log.warn("quarno net: dugum hazir olmadi", "hata", ready.error());
      return;
    }
    if (auto again = awaitResult(ctl.ShareList())) list = std::move(*again);
  }

  for (auto& w : shares) {
    if (!isCurrent()) return;
    if (listed(list, w.spec)) continue;
    if (w.expiresAt) {
      const auto left = w.expiresAt->sub(clock.now());
      if (left <= std::chrono::nanoseconds::zero()) {
        removeShare(w.spec.Port, w.spec.Proto);
        continue;
      }
      w.spec.ExpiresSec = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count());
    }
    auto made = awaitResult(ctl.ShareCreate(ctx, w.spec));
    if (made) continue;  // the next share list clears any old error
    log.warn("quarno net: gecici paylasim yeniden kurulamadi", "ad", w.spec.Name, "port", w.spec.Port, "hata",
             made.error());
    const std::string text = netErrText(made.error());
    std::lock_guard lock(mu_);
    for (auto& s : shares_) {
      if (sameShare(s.spec.Port, s.spec.Proto, w.spec.Port, w.spec.Proto)) s.err = text;
    }
  }

  for (const auto& b : binds) {
    if (!isCurrent()) return;
    std::optional<base::Error> last;
    for (int attempt = 0; attempt < t.NetRebindTries; ++attempt) {
      auto opened = awaitResult(ctl.AccessOpen(ctx, b.target, b.local));
      if (opened) {
        last.reset();
        break;
      }
      last = opened.error();
      if (!clock.sleep(ctx, t.NetRebindPause)) return;
      if (!isCurrent()) return;
    }
    if (last) {
      log.warn("quarno net: yerel erisim yeniden acilamadi", "hedef", b.target, "adres", b.local, "hata", *last);
      setBindErr(b.local, netErrText(*last));
    } else {
      setBindErr(b.local, "");
    }
  }
}

}  // namespace desktop
