#pragma once
// The access log's aggregation: the filter's decisions on new inbound flows,
// summed per source, protocol, destination port, decision and rule over one
// reporting window.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ip_pkt.hpp"
#include "protocol/net_map.hpp"

namespace wgnet {

class accessAgg {
 public:
  static constexpr std::size_t kMaxKeys = 512;     // per window
  static constexpr std::size_t kMaxEntries = 200;  // per report

  void setOn(bool on) { on_.store(on, std::memory_order_relaxed); }
  bool on() const { return on_.load(std::memory_order_relaxed); }

  // One packet that reached the access rules; `rule` is the allowing rule's id.
  void record(const ipPkt& p, std::size_t length, bool allow, std::string_view rule);
  // The window's entries, most packets first, at most kMaxEntries, and the
  // packets that found no room plus the entries cut; starts a new window.
  std::pair<std::vector<protocol::NetAccessEntry>, std::int64_t> drain();

 private:
  // The source as its 32-bit value, so keys order without a conversion; a
  // lookup goes through keyView and allocates nothing for the rule's text.
  struct keyHead {
    std::uint32_t src = 0;
    std::uint8_t proto = 0;
    std::uint16_t port = 0;
    bool allow = false;
    auto operator<=>(const keyHead&) const = default;
  };
  struct keyView {
    keyHead head;
    std::string_view rule;
    auto operator<=>(const keyView&) const = default;
  };
  struct alogKey {
    keyHead head;
    std::string rule;
    keyView view() const { return {head, rule}; }
  };
  struct keyLess {
    using is_transparent = void;
    static keyView of(const keyView& k) { return k; }
    static keyView of(const alogKey& k) { return k.view(); }
    bool operator()(const auto& a, const auto& b) const { return of(a) < of(b); }
  };
  struct alogVal {
    std::int64_t flows = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
  };

  std::atomic<bool> on_{false};
  std::mutex mu_;
  std::map<alogKey, alogVal, keyLess> m_;  // under mu_
  std::int64_t truncated_ = 0;             // under mu_
};

}  // namespace wgnet
