#pragma once
// Messages of WebSocket and stream tunnels and of the UDP probe. Tunnel data
// travels as binary frames keyed by `ReqID`.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocol/http.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// "ws_open": a visitor's WebSocket upgrade request, replayed to the local target.
struct WSOpen {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string TunnelID;
  std::string Path;
  std::string Query;
  Header Headers;
  std::vector<std::string> Caps;  // "credit" offers send credit for the tunnel
};
QN_JSON(WSOpen,
        (Type, "type"),
        (ReqID, "req_id"),
        (TunnelID, "tunnel_id"),
        (Path, "path"),
        (Query, "query"),
        (Headers, "headers"),
        (Caps, "caps,omitempty"))

// "ws_accept": the local answer to "ws_open". `Headers` stays null when the
// local target gave no answer at all, which the service tells apart from an
// answer without headers.
struct WSAccept {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::int64_t Status = 0;
  std::optional<Header> Headers;
  std::string Code;
  std::string Message;
  std::vector<std::string> Caps;
};
QN_JSON(WSAccept,
        (Type, "type"),
        (ReqID, "req_id"),
        (Status, "status"),
        (Headers, "headers"),
        (Code, "code,omitempty"),
        (Message, "message,omitempty"),
        (Caps, "caps,omitempty"))

// "ws_close": either side ends the tunnel.
struct WSClose {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string Reason;
};
QN_JSON(WSClose, (Type, "type"), (ReqID, "req_id"), (Reason, "reason,omitempty"))

// "stream_open": a raw TCP connection or UDP flow to a local target.
struct StreamOpen {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string TunnelID;
  std::string Proto;       // "udp", anything else is TCP
  std::string RemoteAddr;
  std::string Dest;        // only for subnet targets
  std::vector<std::string> Caps;  // "credit", "half_close"
};
QN_JSON(StreamOpen,
        (Type, "type"),
        (ReqID, "req_id"),
        (TunnelID, "tunnel_id"),
        (Proto, "proto"),
        (RemoteAddr, "remote_addr,omitempty"),
        (Dest, "dest,omitempty"),
        (Caps, "caps,omitempty"))

// "stream_ack": the stream is open, or refused with `Code`.
struct StreamAck {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string Code;
  std::string Message;
  std::vector<std::string> Caps;
};
QN_JSON(StreamAck,
        (Type, "type"),
        (ReqID, "req_id"),
        (Code, "code,omitempty"),
        (Message, "message,omitempty"),
        (Caps, "caps,omitempty"))

// "stream_close": either side ends the stream.
struct StreamClose {
  MessageType Type;
  std::uint64_t ReqID = 0;
  std::string Reason;
};
QN_JSON(StreamClose, (Type, "type"), (ReqID, "req_id"), (Reason, "reason,omitempty"))

// "udp_probe" and its echo carry the service's values back unchanged.
struct UDPProbe {
  MessageType Type;
  std::string TunnelID;
  std::uint64_t Seq = 0;
  std::int64_t TS = 0;
};
QN_JSON(UDPProbe, (Type, "type"), (TunnelID, "tunnel_id"), (Seq, "seq"), (TS, "ts"))

struct UDPProbeEcho {
  MessageType Type;
  std::string TunnelID;
  std::uint64_t Seq = 0;
  std::int64_t TS = 0;
};
QN_JSON(UDPProbeEcho, (Type, "type"), (TunnelID, "tunnel_id"), (Seq, "seq"), (TS, "ts"))

// "udp_agent_stats": datagrams dropped per tunnel since the last report.
struct UDPAgentStats {
  MessageType Type;
  std::map<std::string, std::int64_t> Dropped;
};
QN_JSON(UDPAgentStats, (Type, "type"), (Dropped, "dropped"))

}  // namespace protocol
