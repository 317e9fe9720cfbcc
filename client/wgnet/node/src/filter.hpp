#pragma once
// The TUN mode's packet filter: a TUN device that wraps the operating
// system's and is handed to the WireGuard device in its place.
//
// Outbound (read from the system): queries to the resolver address are
// answered here by the virtual DNS and go no further; packets from this node
// to a peer pass and open or refresh a tracked flow; the rest is dropped.
// Inbound (written to the system): a peer's packet to this node passes when
// it answers a tracked flow, else when the access rules allow it (unless
// inbound flows are denied as a whole); those rule decisions feed the access
// log. Drops are counted, never reported as errors.
//
// Read runs on the WireGuard device's TUN reader, Write on its receivers,
// at once; rules, peers and names are replaced whole from another thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access_agg.hpp"
#include "acl.hpp"
#include "conntrack.hpp"
#include "ip_pkt.hpp"
#include "protocol/net_map.hpp"
#include "tun/device.hpp"
#include "vdns.hpp"
#include "wgnet/filter_stats.hpp"

namespace wgnet {

class Filter final : public tun::Device {
 public:
  // `resolver` unspecified (0.0.0.0) means no virtual DNS.
  Filter(std::shared_ptr<tun::Device> inner, Ip4 self, Ip4 resolver, std::string_view zone, FilterTimings timings = {},
         PathClock clock = {});

  void SetRules(const std::vector<protocol::NetACLRule>& rules);
  void SetPeers(const std::vector<Ip4>& peers);
  // Without a virtual DNS, nothing.
  void SetDNSNames(dnsNameTable names);
  void SetDenyInbound(bool deny) { denyIn_.store(deny, std::memory_order_relaxed); }
  FilterStats Stats() const;
  void SetAccessLog(bool on) { alog_.setOn(on); }
  std::pair<std::vector<protocol::NetAccessEntry>, std::int64_t> DrainAccessLog() { return alog_.drain(); }

  base::Result<std::size_t> Read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                 std::size_t offset) override;
  base::Result<std::size_t> Write(std::span<const std::span<const std::byte>> bufs, std::size_t offset) override;
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  base::Result<tun::Event> NextEvent() override { return inner_->NextEvent(); }
  int File() override { return inner_->File(); }
  base::Result<void> Close() override { return inner_->Close(); }
  std::size_t BatchSize() override { return inner_->BatchSize(); }

  // The decisions, one packet each. `reply` receives the virtual DNS's
  // answer (with vDNS::kHeadroom in front) when there is one.
  bool outbound(base::ByteView packet, std::optional<base::Bytes>& reply);
  bool inbound(base::ByteView packet);

 private:
  bool replyOK(const ipPkt& p);
  bool isPeer(Ip4 ip) const;

  const std::shared_ptr<tun::Device> inner_;
  const Ip4 self_;
  conntrack ct_;
  const std::shared_ptr<vDNS> dns_;  // null without a resolver address
  accessAgg alog_;
  mutable std::shared_mutex mu_;  // guards rules_ and peers_
  std::shared_ptr<const std::vector<aclRule>> rules_;
  std::shared_ptr<const std::vector<Ip4>> peers_;  // sorted
  std::atomic<bool> denyIn_{false};
  std::mutex wmu_;  // one writer into inner_ at a time
  std::atomic<std::uint64_t> droppedIn_{0};
  std::atomic<std::uint64_t> droppedOut_{0};
  std::atomic<std::uint64_t> dnsServed_{0};
};

// The filter in front of `inner`, for the node's own address and the pool's
// resolver address, answering names under `zone`.
std::shared_ptr<Filter> NewFilter(std::shared_ptr<tun::Device> inner, Ip4 self, Ip4 resolver, std::string_view zone,
                                  FilterTimings timings = {}, PathClock clock = {});

}  // namespace wgnet
