#pragma once
// Every time-out, interval and back-off of the agent: the core's, and those of
// the link writer and the origin clients, which take theirs from the nested
// records here. The defaults are the product's values; tests shrink them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/time.hpp"

namespace agent {

namespace terminal {
class terminalManager;
}
namespace screen {
class screenManager;
}
}  // namespace agent
namespace wgnet {
struct DirectTimings;
struct TUNOptions;
}  // namespace wgnet
namespace agent {

using namespace std::chrono_literals;

struct Timings {
  // The pooled HTTP/1.1 client of proxied requests.
  struct HTTP1 {
    base::Duration IdleConn = 90s;  // an unused pooled connection is closed after this long
    // A pooled connection idle for less than this is reused without first
    // asking the kernel whether the origin closed it (origins close idle
    // connections after seconds; a stale one is retried when that is safe).
    base::Duration TrustIdle = 500ms;
    base::Duration ResponseHeader = 25s;  // the response head, once the request was written
    base::Duration TLSHandshake = 10s;    // of an "https" origin; the request's context may end it sooner
  };
  // One HTTP/2 client of proxied requests (h2c, or HTTP/2 over TLS).
  struct HTTP2 {
    base::Duration PingAfter = 30s;    // a health-check ping after this long without a frame from the origin
    base::Duration PingTimeout = 15s;  // the connection is dropped when the ping is not answered within this
    base::Duration IdleTimeout{};      // a connection without requests closes after this long; zero keeps it
    base::Duration Handshake = 10s;    // TLS handshake (TLS connections only)
  };
  // Remote screen sessions.
  struct Screen {
    base::Duration XRoundTrip = 2s;     // the longest wait for one answer of the X server
    base::Duration RetryFirst = 250ms;  // after the first failed capture; doubled per failure
    base::Duration RetryMax = 4s;
    base::Duration GiveUp = 30s;  // failing captures end the stream after this long
  };
  // The link's batched writer.
  struct Writer {
    base::Duration Uncork = 30s;  // the one write of a corked batch into the socket
  };

  // Reconnect loop.
  base::Duration BackoffStart = 1s;
  base::Duration BackoffMax = 60s;      // when the service has set no maximum
  base::Duration KeyInUseLimit = 120s;  // key-in-use refusals before the end is fatal
  base::Duration LongConnection = 30s;  // an attempt this long resets the back-off
  base::Duration CleanCloseBase = 1s;   // wait after a clean close: base + [0, spread)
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

  // Network watch: one tick; addresses are compared every third tick. Between
  // two ticks, a wall clock that ran ahead of the monotonic one by more than
  // NetWatchSleep (the computer slept), or a tick later than NetWatchStall on
  // the wall clock, is a pause; a link set up more than NetWatchKeepAfter
  // after the last tick before the pause is kept. After an address change the
  // link must answer a ping within NetChangePing.
  base::Duration NetWatchTick = 5s;
  base::Duration NetWatchSleep = 10s;
  base::Duration NetWatchStall = 20s;
  base::Duration NetWatchKeepAfter = 6s;
  base::Duration NetChangePing = 5s;

  // Server nodes: one measurement round probes its candidates in parallel
  // for at most NodeProbeRound; one probe (connect and TLS handshake) has
  // NodeProbe.
  base::Duration NodeProbe = 3s;
  base::Duration NodeProbeRound = 4s;

  // Private network: how long a share request waits for the service's answer.
  base::Duration NetShareReply = 15s;
  // How long NetUp waits for the node to be ready before it switches.
  base::Duration NetTunReady = 15s;

  // Send time-outs of an uncorked link, and the writer's own.
  base::Duration SendText = 10s;
  base::Duration SendBinary = 15s;
  base::Duration SendFrame = 30s;
  Writer LinkWriter{};
  Screen ScreenTimes{};

  // HTTP proxying: one write of a request body into the local service, and
  // one read of a response body from it (gRPC streams are exempt).
  // MaxRequests bounds the requests in flight on one link, like the tunnels.
  base::Duration LocalBodyWrite = 30s;
  base::Duration ResponseBodyIdle = 300s;
  std::size_t MaxRequests = 4096;
  // The origin clients of proxied requests: the guarded dial of each, and the clients.
  base::Duration OriginDial = 10s;
  HTTP1 OriginHTTP1{};
  HTTP2 OriginH2C{};
  HTTP2 OriginH2TLS{.PingAfter = 15s, .IdleTimeout = 90s};

  // When a link ends: how long its teardown waits for the link's tasks.
  base::Duration TeardownGrace = 5s;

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
  base::Duration StreamDial = 15s;       // connect to the local target
  base::Duration StreamUDPIdle = 90s;    // a UDP flow ends after this long without a local datagram
  base::Duration StreamUDPWrite = 2s;    // one datagram to the local target
  base::Duration StreamFinWait = 30s;    // close after the service's end: wait for it to be written
  base::Duration StreamCloseGrace = 3s;  // close with queued bytes: half-close, then close this much later

  // File transfers: the long-run rate of a download, in bytes per second
  // (the burst is an eighth of a second's worth). Tests raise it.
  std::int64_t FileRate = 25165824;

  // Remote terminals. A shell's output is gathered into one message for at
  // most TerminalBatch after its first chunk. A closed session's process
  // group gets SIGHUP, then SIGKILL TerminalKillDelay later. A shell that
  // ended has its last output read (and sent) for up to TerminalDrain before
  // its end is reported.
  base::Duration TerminalBatch = 10ms;
  base::Duration TerminalKillDelay = 1s;
  base::Duration TerminalDrain = 200ms;

  // Device certificate: the wait for the service's answer to a request, and
  // the next attempt after a success, after a refusal that says no
  // certificate is issued to this device, and after any other failure.
  base::Duration DeviceCertReply = 20s;
  base::Duration DeviceCertRecheck = 30min;
  base::Duration DeviceCertNotIssued = 2h;
  base::Duration DeviceCertRetry = 60s;
  // Posture reports: the tick, the age after which an unchanged report goes
  // out again, and the limit of one command of a collection.
  base::Duration PostureEvery = 300s;
  base::Duration PostureResend = 30min;
  base::Duration PostureCommand = 2s;

  // Test hooks. OnWait sees every back-off wait the loop chooses (before it
  // waits); Random, when set, replaces the uniform source: it returns a value
  // in [0, bound] inclusive; LocalIPs, when set, replaces the computer's
  // address list that the network watch compares. Clock, when set, replaces
  // both clocks where the network watch reads them and where a link's start
  // is noted, so that a test can make the computer look paused.
  // OnTerminalManager sees each link's terminal manager once it is made,
  // before the link's first message, so that tests choose its shells and how
  // they start.
  std::function<void(base::Duration wait)> OnWait;
  std::function<std::uint64_t(std::uint64_t bound)> Random;
  std::function<std::vector<std::string>()> LocalIPs;
  struct ClockReading {
    base::Time wall;
    std::chrono::steady_clock::time_point mono;
  };
  std::function<ClockReading()> Clock;
  std::function<void(terminal::terminalManager&)> OnTerminalManager;
  // OnScreenManager sees each link's screen manager once it is made, so that
  // tests give it a screen source of their own.
  std::function<void(screen::screenManager&)> OnScreenManager;
  // NetDirectTimings, when set, adjusts each link's node's direct-path
  // timings (its path manager's tunables and loops) before it registers.
  std::function<void(wgnet::DirectTimings&)> NetDirectTimings;
  // NetTUNOptions, when set, adjusts the options of every TUN switch (the
  // system driver among them), so that tests can watch or slow the system's side.
  std::function<void(wgnet::TUNOptions&)> NetTUNOptions;

  // Self-update: the first check after Run starts the updater, the interval
  // of the later ones, one fetch of the manifest or its signature, one
  // download, the longest wait for open sessions to end and its poll, and the
  // watch after which a new version that did not connect is rolled back.
  base::Duration UpdateFirst = 10s;
  base::Duration UpdateEvery = 6h;
  base::Duration UpdateFetch = 15s;
  base::Duration UpdateDownload = 10min;
  base::Duration UpdateIdleMax = 30min;
  base::Duration UpdateIdlePoll = 15s;
  base::Duration UpdateWatch = 120s;
};

// Both clocks, through the test hook when it is set.
inline Timings::ClockReading readClocks(const Timings& t) {
  if (t.Clock) return t.Clock();
  return {base::Time::now(), std::chrono::steady_clock::now()};
}

}  // namespace agent
