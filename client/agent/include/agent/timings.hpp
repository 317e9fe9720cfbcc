#pragma once
// Every time-out, interval and back-off of the agent core. The defaults are
// the product's values; tests shrink them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/duration.hpp"

namespace agent {

using namespace std::chrono_literals;

struct Timings {
  // Reconnect loop.
  base::Duration BackoffStart = 1s;
  base::Duration BackoffMax = 60s;        // when the service has set no maximum
  base::Duration KeyInUseLimit = 120s;    // key-in-use refusals before the end is fatal
  base::Duration LongConnection = 30s;    // an attempt this long resets the back-off
  base::Duration CleanCloseBase = 1s;     // wait after a clean close: base + [0, spread)
  base::Duration CleanCloseSpread = 2s;

  // One attempt.
  base::Duration Dial = 15s;  // TCP connect + TLS handshake + upgrade
  base::Duration HelloSend = 10s;
  base::Duration AckRead = 10s;

  // Read loop: idle limit = max(IdleHeartbeats x heartbeat, MinIdle).
  base::Duration MinIdle = 90s;
  base::Duration DefaultHeartbeat = 30s;  // when the ack's interval is 0 or negative
  std::int64_t IdleHeartbeats = 3;

  // Keepalive of the link.
  base::Duration KeepaliveEvery = 20s;
  base::Duration KeepaliveWait = 15s;

  // Network watch: one tick; addresses are compared every third tick.
  base::Duration NetWatchTick = 5s;

  // Send time-outs of an uncorked link.
  base::Duration SendText = 10s;
  base::Duration SendBinary = 15s;
  base::Duration SendFrame = 30s;

  // HTTP proxying: the connect to a local origin, one write of a request body
  // into the local service, and one read of a response body from it (gRPC
  // streams are exempt).
  base::Duration OriginDial = 10s;
  base::Duration LocalBodyWrite = 30s;
  base::Duration ResponseBodyIdle = 300s;

  // WebSocket tunnels: the local dial, the TLS handshake of "wss" and
  // "https" targets, the write of the upgrade request and the read of the
  // answer's head. WSMaxTunnels bounds the tunnels of one link, opening or
  // open (a count, kept here so that tests can shrink it like the times).
  base::Duration WSDial = 15s;
  base::Duration WSHandshake = 15s;
  base::Duration WSRequestWrite = 15s;
  base::Duration WSResponseRead = 15s;
  std::size_t WSMaxTunnels = 4096;

  // Reports of dropped UDP datagrams ("udp_agent_stats"), when the link has the feature.
  base::Duration UDPStatsEvery = 30s;

  // Age up to which the pong's metrics sample is reused when the service set none.
  base::Duration MetricsReuse = 10s;

  // TCP and UDP stream tunnels.
  base::Duration StreamDial = 15s;        // connect to the local target
  base::Duration StreamUDPIdle = 90s;     // a UDP flow ends after this long without a local datagram
  base::Duration StreamUDPWrite = 2s;     // one datagram to the local target
  base::Duration StreamFinWait = 30s;     // close after the service's end: wait for it to be written
  base::Duration StreamCloseGrace = 3s;   // close with queued bytes: half-close, then close this much later

  // Test hooks. OnWait sees every back-off wait the loop chooses (before it
  // waits); Random, when set, replaces the uniform source: it returns a value
  // in [0, bound] inclusive.
  std::function<void(base::Duration wait)> OnWait;
  std::function<std::uint64_t(std::uint64_t bound)> Random;
};

}  // namespace agent
