#pragma once
// Messages of the private network between a node and the service: the node's
// registration and its answer, the service's refusal, and the network map
// (full or delta) with the peers, shares, access rules and DNS data in it,
// the node's requests to create and delete its own shares, its path and
// access-log reports, and its TUN mode.
// Keys marked omitempty may be absent on the wire; absent keys leave the
// zero value when reading.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocol/message_type.hpp"
#include "protocol/net_share.hpp"

namespace protocol {

// "net_register", node -> service. `DiscoPub` stays empty while direct paths
// are off; `Version` is never filled by the node.
struct NetRegister {
  MessageType Type{};
  std::string WGPub{};  // standard Base64 of the 32-byte WireGuard public key
  std::string Name{};
  std::string Version{};
  std::string DiscoPub{};  // standard Base64 of the 32-byte discovery public key

  bool operator==(const NetRegister&) const = default;
};
QN_JSON(NetRegister, (Type, "type"), (WGPub, "wg_pub"), (Name, "name,omitempty"), (Version, "version,omitempty"),
        (DiscoPub, "disco_pub,omitempty"))

// "net_registered", service -> node: the node's place in the network.
struct NetRegistered {
  MessageType Type{};
  std::string NodeID{};
  std::string IP{};  // the node's private IPv4 address
  std::string Name{};
  std::int64_t MTU = 0;
  std::string Kind{};
  bool Punch = false;               // direct paths allowed
  std::vector<std::string> STUN{};  // "host:port" each
  std::int64_t STUNPort = 0;        // STUN on the service's own host
  bool TUN = false;                 // the service supports TUN mode
  std::string Pool{};               // the address pool, "a.b.c.d/n"
  bool ALog = false;                // the service wants access-log reports

  bool operator==(const NetRegistered&) const = default;
};
QN_JSON(NetRegistered, (Type, "type"), (NodeID, "node_id"), (IP, "ip"), (Name, "name"), (MTU, "mtu"), (Kind, "kind"),
        (Punch, "punch,omitempty"), (STUN, "stun,omitempty"), (STUNPort, "stun_port,omitempty"), (TUN, "tun,omitempty"),
        (Pool, "pool,omitempty"), (ALog, "alog,omitempty"))

// "net_error", service -> node: the service refused the node.
struct NetError {
  MessageType Type{};
  std::string Code{};  // short machine code
  std::string Message{};

  bool operator==(const NetError&) const = default;
};
QN_JSON(NetError, (Type, "type"), (Code, "code"), (Message, "message"))

// One node of the network; the map's peer table is keyed by `WGPub`.
struct NetPeer {
  std::string NodeID{};
  std::string WGPub{};  // standard Base64 WireGuard public key
  std::string IP{};     // private IPv4 address
  std::string Name{};
  std::string Kind{};
  bool Online = false;     // connected to the service
  std::string DiscoPub{};  // standard Base64 discovery public key
  bool TUN = false;        // runs in TUN mode

  bool operator==(const NetPeer&) const = default;
};
QN_JSON(NetPeer, (NodeID, "node_id"), (WGPub, "wg_pub"), (IP, "ip"), (Name, "name"), (Kind, "kind"), (Online, "online"),
        (DiscoPub, "disco_pub,omitempty"), (TUN, "tun,omitempty"))

// A share this node offers; `Allow` lists the private addresses that may use it.
struct NetShareOut {
  std::string ID{};
  std::string Name{};
  std::int64_t Port = 0;  // the local port served
  std::string Proto{};
  std::vector<std::string> Allow{};
  std::int64_t ExpiresUnix = 0;  // Unix seconds; zero for none

  bool operator==(const NetShareOut&) const = default;
};
QN_JSON(NetShareOut, (ID, "id"), (Name, "name"), (Port, "port"), (Proto, "proto"), (Allow, "allow"),
        (ExpiresUnix, "expires_unix,omitempty"))

// An access rule for inbound traffic in TUN mode.
struct NetACLRule {
  std::string ID{};
  std::vector<std::string> Src{};
  std::string Proto{};
  std::string Ports{};

  bool operator==(const NetACLRule&) const = default;
};
QN_JSON(NetACLRule, (ID, "id,omitempty"), (Src, "src"), (Proto, "proto"), (Ports, "ports,omitempty"))

struct NetDNSRecord {
  std::string Name{};
  std::string IP{};

  bool operator==(const NetDNSRecord&) const = default;
};
QN_JSON(NetDNSRecord, (Name, "name"), (IP, "ip"))

// The network's DNS data.
struct NetDNS {
  std::string Resolver{};
  std::string Zone{};
  std::string Suffix{};
  std::vector<NetDNSRecord> Records{};

  bool operator==(const NetDNS&) const = default;
};
QN_JSON(NetDNS, (Resolver, "resolver"), (Zone, "zone"), (Suffix, "suffix,omitempty"), (Records, "records,omitempty"))

// "net_map", service -> node. A full map replaces peers, shares, ACL and DNS;
// a delta adds, replaces and removes entries. `MTU` 0 leaves the MTU as it
// is; `ACL` counts only with `ACLSet`; an absent `DNS` keeps the DNS data
// (except in a full map).
struct NetMap {
  MessageType Type{};
  std::int64_t Epoch = 0;
  bool Full = false;
  NetPeer Self{};
  std::int64_t MTU = 0;
  std::vector<NetPeer> Peers{};
  std::vector<std::string> RemovedPeers{};  // WireGuard public keys
  std::vector<NetShareIn> SharesIn{};
  std::vector<std::string> RemovedSharesIn{};  // share ids
  std::vector<NetShareOut> SharesOut{};
  std::vector<std::string> RemovedSharesOut{};  // share ids
  bool ACLSet = false;
  std::vector<NetACLRule> ACL{};
  std::optional<NetDNS> DNS{};

  bool operator==(const NetMap&) const = default;
};
QN_JSON(NetMap, (Type, "type"), (Epoch, "epoch"), (Full, "full"), (Self, "self"), (MTU, "mtu,omitempty"),
        (Peers, "peers,omitempty"), (RemovedPeers, "removed_peers,omitempty"), (SharesIn, "shares_in,omitempty"),
        (RemovedSharesIn, "removed_shares_in,omitempty"), (SharesOut, "shares_out,omitempty"),
        (RemovedSharesOut, "removed_shares_out,omitempty"), (ACLSet, "acl_set,omitempty"), (ACL, "acl,omitempty"),
        (DNS, "dns,omitempty"))

// A recipient of a share, passed through as the service names it.
struct NetGrantee {
  std::string Type{};
  std::string ID{};

  bool operator==(const NetGrantee&) const = default;
};
QN_JSON(NetGrantee, (Type, "type"), (ID, "id"))

// "net_share_create", node -> service; answered by "net_share_result" with
// the same `ReqID`.
struct NetShareCreate {
  MessageType Type{};
  std::string ReqID{};  // 12 lower-case hex digits
  std::string Name{};
  std::int64_t Port = 0;
  std::string Proto{};
  std::vector<NetGrantee> To{};
  std::int64_t ExpiresSec = 0;
  bool Ephemeral = false;  // not kept across restarts of the agent

  bool operator==(const NetShareCreate&) const = default;
};
QN_JSON(NetShareCreate, (Type, "type"), (ReqID, "req_id"), (Name, "name,omitempty"), (Port, "port"),
        (Proto, "proto,omitempty"), (To, "to"), (ExpiresSec, "expires_sec,omitempty"),
        (Ephemeral, "ephemeral,omitempty"))

// "net_share_result", service -> node.
struct NetShareResult {
  MessageType Type{};
  std::string ReqID{};
  bool OK = false;
  std::string ShareID{};
  std::string Code{};
  std::string Message{};

  bool operator==(const NetShareResult&) const = default;
};
QN_JSON(NetShareResult, (Type, "type"), (ReqID, "req_id"), (OK, "ok"), (ShareID, "share_id,omitempty"),
        (Code, "code,omitempty"), (Message, "message,omitempty"))

// "net_share_delete", node -> service; not answered.
struct NetShareDelete {
  MessageType Type{};
  std::string ReqID{};
  std::string ShareID{};

  bool operator==(const NetShareDelete&) const = default;
};
QN_JSON(NetShareDelete, (Type, "type"), (ReqID, "req_id"), (ShareID, "share_id"))

// "net_punch", service -> node: probe this peer at the addresses it reported.
struct NetPunch {
  MessageType Type{};
  std::string PeerWGPub{};
  std::string PeerDiscoPub{};            // not used: the map gives the key
  std::vector<std::string> Endpoints{};  // "addr:port", IPv6 in brackets
  std::string Nonce{};                   // not used

  bool operator==(const NetPunch&) const = default;
};
QN_JSON(NetPunch, (Type, "type"), (PeerWGPub, "peer_wg_pub"), (PeerDiscoPub, "peer_disco_pub"),
        (Endpoints, "endpoints"), (Nonce, "nonce,omitempty"))

// "net_endpoints", node -> service: where this device can be reached.
struct NetEndpoints {
  MessageType Type{};
  std::vector<std::string> Endpoints{};  // sorted, no duplicates

  bool operator==(const NetEndpoints&) const = default;
};
QN_JSON(NetEndpoints, (Type, "type"), (Endpoints, "endpoints"))

// "net_punch_req", node -> service: please coordinate a punch with this peer.
struct NetPunchReq {
  MessageType Type{};
  std::string PeerWGPub{};

  bool operator==(const NetPunchReq&) const = default;
};
QN_JSON(NetPunchReq, (Type, "type"), (PeerWGPub, "peer_wg_pub"))

// One peer's path in "net_status".
struct NetPathStatus {
  std::string PeerWGPub{};
  std::string Path{};      // "direct" or "relay"
  std::int64_t RTTMs = 0;  // whole milliseconds of a direct path

  bool operator==(const NetPathStatus&) const = default;
};
QN_JSON(NetPathStatus, (PeerWGPub, "peer_wg_pub"), (Path, "path"), (RTTMs, "rtt_ms,omitempty"))

// "net_status", node -> service: every peer's path, by address.
struct NetStatus {
  MessageType Type{};
  std::vector<NetPathStatus> Paths{};

  bool operator==(const NetStatus&) const = default;
};
QN_JSON(NetStatus, (Type, "type"), (Paths, "paths"))

// One aggregate of the access log: the TUN mode's decisions on new inbound
// flows from one source to one port over the window.
struct NetAccessEntry {
  std::string SrcIP{};
  std::string Proto{};  // "tcp", "udp", "icmp" or "other"
  std::int64_t Port = 0;
  std::string Decision{};  // "allow" or "deny"
  std::string Rule{};      // the allowing rule's id
  std::int64_t Flows = 0;
  std::int64_t Packets = 0;
  std::int64_t Bytes = 0;

  bool operator==(const NetAccessEntry&) const = default;
};
QN_JSON(NetAccessEntry, (SrcIP, "src_ip"), (Proto, "proto"), (Port, "port,omitempty"), (Decision, "decision"),
        (Rule, "rule,omitempty"), (Flows, "flows"), (Packets, "packets"), (Bytes, "bytes"))

// "net_access_log", node -> service: one window of the access log.
struct NetAccessLog {
  MessageType Type{};
  std::int64_t WindowSec = 0;
  std::vector<NetAccessEntry> Entries{};
  std::int64_t Truncated = 0;

  bool operator==(const NetAccessLog&) const = default;
};
QN_JSON(NetAccessLog, (Type, "type"), (WindowSec, "window_sec"), (Entries, "entries"),
        (Truncated, "truncated,omitempty"))

// "net_mode", node -> service: TUN mode began (true) or ended (false).
struct NetMode {
  MessageType Type{};
  bool TUN = false;

  bool operator==(const NetMode&) const = default;
};
QN_JSON(NetMode, (Type, "type"), (TUN, "tun"))

}  // namespace protocol
