#pragma once
// A stand-in for the hosted service's end of the agent link, for tests and
// local runs: a WebSocket endpoint "/_tunnel/v1/connect" over plain TCP or
// TLS that checks the bearer token and the client version, answers "hello"
// with a scripted "hello_ack", and lets a test send anything and await what
// the agent sends.
//
//   auto srv = service::Server::start({.token = "t"});
//   ... point the agent at srv->url() ...
//   auto conn = srv->awaitConnection(5s);
//   auto hello = conn->awaitHello(5s);
//   conn->ping();
//   auto pong = conn->nextOfType("pong", 5s);
//
// The server runs its own I/O threads. Every method here may be called from
// any thread; the awaiting ones block the caller up to their time-out.
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "protocol/device.hpp"
#include "protocol/frame.hpp"
#include "protocol/link.hpp"
#include "protocol/net_map.hpp"
#include "protocol/settings.hpp"

namespace service {

using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kLinkPath = "/_tunnel/v1/connect";
inline constexpr std::string_view kDevicePathPrefix = "/api/v1/device/";
inline constexpr std::string_view kClientVersionHeader = "X-Tunnel-Client-Version";

// What the server answers to "hello" on each new link.
struct HandshakeScript {
  enum class Mode {
    Ack,     // a "hello_ack" built from `ack`
    Raw,     // `raw` as the first message instead (wrong type, broken JSON ...)
    Silent,  // nothing: the agent's wait for the ack runs out
  };
  Mode mode = Mode::Ack;
  // The ack to send. Type is always "hello_ack"; an empty SessionID becomes
  // "session-<n>" with the link's number. Its Features are ignored: see below.
  protocol::HelloAck ack = defaultAck();
  // The exact grant list; when absent, every feature the hello offered that
  // `allowedFeatures` allows (all of them when that is absent too), except
  // the private network's "wg_*": none while the network coordinator is off
  // (Options::net), and "wg_punch" only when its script allows punching.
  std::optional<std::vector<std::string>> features{};
  std::optional<std::set<std::string>> allowedFeatures{};
  std::string raw{};

  static protocol::HelloAck defaultAck() {
    protocol::HelloAck a;
    a.Type = "hello_ack";
    a.ClientID = "client-test";
    a.HeartbeatIntervalS = 20;
    return a;
  }
};

// How the server answers "device_cert_request". A test CA made when the
// server starts signs the requests (its certificate: Server::deviceCA()).
struct DeviceCertScript {
  enum class Mode {
    Sign,    // a certificate for the request's key and common name, as below
    Answer,  // `answer` as it is (a refusal, a certificate of the test's own)
    Silent,  // no answer at all
  };
  Mode mode = Mode::Sign;
  // Sign: valid from now + `notBefore` for `validity`; the common name and
  // the key can be someone else's.
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds validity{90 * 24 * 3600};
  std::optional<std::string> commonName{};
  bool otherKey = false;
  protocol::DeviceCert answer{};
  Millis delay{0};  // the answer leaves this long after the request
};

// One request to the browser sign-in endpoints ("/api/v1/device/code" and
// "/api/v1/device/token"), served on the link's own listener and port.
struct DeviceRequest {
  std::string path{};
  std::string body{};
  std::chrono::steady_clock::time_point at{};
};
// The scripted answer to one of them.
struct DeviceAnswer {
  int status = 200;
  std::string body{};
  Millis delay{0};                                             // the answer leaves this long after the request
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. a Location for a redirect
};
// Decides the answer to each sign-in request; called on the server's I/O
// thread, so it must be quick. Without one the endpoints answer 404.
using DeviceHandler = std::function<DeviceAnswer(const DeviceRequest&)>;

// How the server treats the next upgrade requests that reach the link path.
enum class UpgradeBehaviour {
  Normal,
  Silent,     // accept the TCP connection, read, never answer
  PlainHTTP,  // on a TLS listener: answer the TLS hello with plain HTTP
};

// What a GET of one path on the link's own listener answers (the update
// files under "/bin/"). Other paths than the link's and the scripted ones get 404.
struct FileRoute {
  std::string body{};     // the bytes served, unless `file` is set
  std::string file{};     // a file whose content is served, read as it is sent (large bodies)
  int status = 200;       // another status answers with an empty body
  std::int64_t rate = 0;  // bytes per second at most; 0: as fast as the socket takes
  // After this many body bytes: nothing more is sent while the connection is
  // held open (stall), or the connection is closed (cut). The head always
  // declares the whole length.
  std::optional<std::uint64_t> stallAfter{};
  std::optional<std::uint64_t> cutAfter{};
};

// The private-network coordinator, on when Options::net is set. Each link's
// "net_register" is answered with "net_registered" (an address from `pool`,
// kept per WireGuard key across links) and a full "net_map"; the other
// registered nodes get a delta with the new entry, and one with it offline
// when its link ends. Relay frames (kind 8) from a registered node go to the
// node or bridged peer whose address is the frame's id, with the id rewritten
// to the sender's address; frames to an unknown address are dropped.
// Direct paths: each node's "net_endpoints" and "net_status" are kept (the
// newest of each); with `punch` on, a "net_punch_req" naming another
// registered online node sends "net_punch" to both, each with the other's
// keys and endpoints. Each node's "net_access_log" reports are kept as they
// came, the newest kKeptNetAccessLogs of them, and so are its "net_mode"
// reports (kKeptNetModes); its newest one is its `tun` in the maps.
struct NetScript {
  // Handed out from the first host address up; with `tun` on, from the
  // second: the first is where TUN mode's nodes answer DNS.
  std::string pool = "100.64.0.0/24";
  std::int64_t mtu = 1380;
  std::string kind = "agent";  // the `kind` of every registered node
  // Flags of every "net_registered"; each also lets the ack grant its
  // feature ("wg_punch", "wg_tun", "wg_alog").
  bool punch = false;
  bool tun = false;
  bool alog = false;
  // The `pool` of "net_registered": absent, the pool above (masked); set,
  // this text as it is, and empty leaves the key out.
  std::optional<std::string> announcedPool{};
  std::vector<std::string> stun{};
  std::int64_t stunPort = 0;
  // The network's access rules and DNS data, in every full map (the rules
  // with `acl_set` when there are any). An empty `resolver` is sent as the
  // pool's first address. Server::setNetACL and setNetDNS change them while
  // it runs, with a delta to every online node.
  std::vector<protocol::NetACLRule> acl{};
  std::optional<protocol::NetDNS> dns{};
  // Set: a UDP socket on the listen address (a free port) answers every STUN
  // binding request with its source as XOR-MAPPED-ADDRESS and ignores anything
  // else; "net_registered" announces that port unless `stunPort` is set.
  bool stunResponder = false;
  // Set: a new node's first map waits until the test sends one (sendNetMap),
  // so a node stays registered and not yet ready.
  bool holdFirstMap = false;
  // How "net_share_create" is answered: "ok" (the share is made and the maps
  // carry it: to its owner, and to every grantee: a "device" grantee by node
  // name or id, any other kind meaning every other node), "refuse" (with
  // `shareRefusal`'s code and message) or "silent" (never).
  std::string shareAnswer = "ok";
  protocol::NetError shareRefusal{.Type = {}, .Code = "forbidden", .Message = "paylasim izni yok"};
  // Set: every "net_register" is answered with this "net_error" instead.
  std::optional<protocol::NetError> refuse{};
  // Relay frames queued for one link and not yet written, at most; further
  // frames for that link are dropped and counted (a slow node never holds up
  // the links that send to it).
  std::size_t relayQueue = 1024;
};

// What the coordinator did with relay frames so far.
struct NetCounters {
  std::uint64_t relayed = 0;             // from one link, queued on another
  std::uint64_t unknownDestination = 0;  // no online node or bridged peer has the address
  std::uint64_t unregisteredSender = 0;  // from a link without a registered node
  std::uint64_t overBound = 0;           // the destination link's queue was full
  std::uint64_t bridgedOut = 0;          // sent to a bridged peer as a datagram
  std::uint64_t bridgedIn = 0;           // datagrams of a bridged peer handed to a node
};

// How many "net_access_log" and "net_mode" reports of one node are kept.
inline constexpr std::size_t kKeptNetAccessLogs = 256;
inline constexpr std::size_t kKeptNetModes = 256;

// A node's newest "net_status" and how many it sent.
struct NetStatusRecord {
  protocol::NetStatus latest{};
  std::uint64_t reports = 0;
};

struct Options {
  std::string listen = "127.0.0.1:0";  // ADDR:PORT; port 0 picks a free one
  std::string token = "test-token";
  std::vector<std::string> acceptedVersions = {"0.1.0"};
  // PEM texts of the server certificate (chain) and key; both empty: plain TCP.
  std::string tlsCertPem{};
  std::string tlsKeyPem{};
  HandshakeScript handshake{};
  // Sends "ping" on every link at this interval (0: only on demand).
  Millis pingEvery{0};
  // Largest message the server reads from the agent.
  std::size_t maxMessageBytes = 16u << 20;
  // Received messages kept per link for the await calls; the oldest go first.
  std::size_t inboxLimit = 4096;
  // A loopback HTTP listener per tunnel of `handshake.ack` (opened at start):
  // visitors' HTTP/1.1 and h2c requests there go to the newest link as
  // "http_request" and get the agent's answer; WebSocket upgrades there
  // become "ws_open" and a tunnel of kind-3 frames. Messages of those
  // requests and tunnels never reach the await calls of Connection.
  bool publicHTTP = true;
  std::string publicHost = "127.0.0.1";
  // Threads that serve the HTTP visitors' connections (parsing requests and
  // writing answers), beside the one that runs the links.
  std::size_t visitorThreads = 2;
  // Public listeners of "tcp://" and "subnet:" tunnels take raw TCP, those of
  // "udp://" tunnels datagrams. A visitor of a subnet tunnel asks for the
  // destination given here (tunnel id -> "ip:port").
  std::map<std::string, std::string> streamDest{};
  // A UDP visitor's flow ends after this long without a datagram either way.
  Millis udpFlowIdle{60'000};
  // ADDR:PORT of a raw TCP listener where each connection is a terminal of
  // the newest link's agent (its default shell); empty: none.
  std::string terminalListen{};
  Millis httpReadTimeout{10'000};
  Millis helloTimeout{10'000};
  DeviceCertScript deviceCert{};
  DeviceHandler deviceLogin{};
  // The private-network coordinator; absent: off.
  std::optional<NetScript> net{};
  base::Logger log = base::Logger::discard();
};

// One upgrade request as it arrived, with the answer it got.
struct UpgradeRequest {
  int index = 0;  // 1, 2, ... in arrival order
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  int status = 0;                                            // 101 for an accepted upgrade
  std::chrono::steady_clock::time_point at{};                // when the request was read

  // The first value of a header (name compared without case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One message the agent sent.
struct Message {
  bool binary = false;
  std::string data;  // the bytes as received
  std::string type;  // text messages: the "type" key when readable, else empty
};

// How a link ended.
struct CloseInfo {
  bool peerClosed = false;  // the agent sent a close frame
  std::uint16_t code = 0;   // its close code (0 without one)
  std::string reason;
  std::string error;  // the read error that ended the link, as text
};

class Connection {
 public:
  struct State;
  explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  int index() const;  // 1, 2, ... in the order links were accepted
  UpgradeRequest upgrade() const;

  // The agent's "hello" (the first message of the link), raw or decoded.
  base::Result<std::string> awaitHelloText(Millis timeout) const;
  base::Result<boost::json::value> awaitHelloValue(Millis timeout) const;
  base::Result<protocol::Hello> awaitHello(Millis timeout) const;

  // The next message not yet taken, of any kind.
  base::Result<Message> next(Millis timeout);
  // The first text message of `type` not yet taken; other messages stay.
  base::Result<std::string> nextRawOfType(std::string_view type, Millis timeout);
  base::Result<boost::json::value> nextOfType(std::string_view type, Millis timeout);
  // The first binary message not yet taken, raw or decoded as a body frame.
  base::Result<base::Bytes> nextBinary(Millis timeout);
  struct Frame {
    std::uint8_t kind = 0;
    std::uint64_t id = 0;
    std::uint32_t seq = 0;
    bool fin = false;
    base::Bytes payload;
  };
  base::Result<Frame> nextFrame(Millis timeout);
  // The first message not yet taken that `match` accepts (called under the
  // connection's lock: it must be quick and must not call back into it).
  base::Result<Message> nextWhere(const std::function<bool(const Message&)>& match, Millis timeout);
  // Messages received so far and not yet taken.
  std::vector<Message> pending() const;
  // Every "pong" the link received, in order, also those taken by the await calls.
  std::vector<protocol::Pong> pongs() const;
  std::size_t receivedCount() const;

  // Each send returns once the message is written (or the link failed).
  base::Result<void> sendText(std::string text);
  base::Result<void> sendJSON(const boost::json::value& value);
  base::Result<void> sendBinary(base::Bytes bytes);
  base::Result<void> sendFrame(protocol::FrameKind kind, std::uint64_t id, std::uint32_t seq, bool fin,
                               base::ByteView payload);
  base::Result<void> ping();  // {"type":"ping"}
  base::Result<void> sendConfigUpdate(std::vector<protocol::TunnelSpec> tunnels,
                                      std::optional<protocol::AgentSettings> settings = std::nullopt);
  base::Result<void> sendBye(std::string code, std::string reason);
  // Starts a WebSocket close with this code and reason (cut to 123 bytes);
  // returns once it has started. The agent's answer ends the link (awaitClosed).
  base::Result<void> close(std::uint16_t code, std::string reason = {});
  // Drops the TCP connection without any closing handshake.
  base::Result<void> drop();
  // From now on nothing more reaches the agent on this link, not even the
  // answers to its protocol pings, as when the service process is stopped;
  // what the agent sends is still read and recorded.
  base::Result<void> freeze();

  bool closed() const;
  base::Result<CloseInfo> awaitClosed(Millis timeout) const;

 private:
  std::shared_ptr<State> state_;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> start(Options options);
  // Stops listening and drops every link.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool tls() const;
  std::uint16_t port() const;

  struct PublicListener {
    std::string tunnelID;
    std::string name;     // the tunnel's first host name, or its id
    std::string address;  // "127.0.0.1:40124"
    std::string kind;     // "http", "tcp" or "udp"
  };
  std::vector<PublicListener> publicListeners() const;
  // "127.0.0.1:PORT" of the tunnel's public listener; empty when it has none.
  std::string publicAddress(std::string_view tunnelID) const;
  std::string hostPort() const;  // "127.0.0.1:40123"
  // "127.0.0.1:PORT" of the terminal listener; empty when there is none.
  std::string terminalAddress() const;
  std::string url() const;  // "ws://127.0.0.1:40123/_tunnel/v1/connect" (wss with TLS)

  // Changes apply to upgrades and links that start afterwards.
  void setToken(std::string token);
  void setAcceptedVersions(std::vector<std::string> versions);
  void setHandshake(HandshakeScript script);
  void setPingEvery(Millis interval);
  void setDeviceCert(DeviceCertScript script);
  void setDeviceLogin(DeviceHandler handler);
  // Every sign-in request so far, in order.
  std::vector<DeviceRequest> deviceRequests() const;
  // The PEM certificate of the CA that signs device certificates.
  std::string deviceCA() const;
  // The next `times` upgrade requests on the link path get `status`
  // (409, 429, 503 ...), before the token and version checks.
  void forceStatus(int status, int times = 1);
  // The next `times` TCP connections are never answered (Silent) or, on a TLS
  // listener, answered in plain HTTP (PlainHTTP).
  void forceBehaviour(UpgradeBehaviour behaviour, int times = 1);

  // Scripts the answer to a GET of `path` ("/bin/manifest.json"); replaces an earlier one.
  void setFileRoute(std::string path, FileRoute route);
  void removeFileRoute(const std::string& path);
  // GET requests of `path` that were answered from a route so far.
  int fileRequests(std::string_view path) const;

  // The next link not yet handed out by this call, in order of acceptance.
  base::Result<Connection> awaitConnection(Millis timeout);
  // The link with this index (1-based), once it exists.
  base::Result<Connection> connection(int index, Millis timeout);
  // The next upgrade request not yet handed out by this call (accepted or refused).
  base::Result<UpgradeRequest> awaitUpgrade(Millis timeout);
  std::vector<UpgradeRequest> upgrades() const;
  int connectionCount() const;     // links upgraded to WebSocket
  int tcpConnectionCount() const;  // TCP connections accepted
  // Waits until at least `n` links were upgraded.
  base::Result<void> awaitConnectionCount(int n, Millis timeout) const;

  // The private network (these fail while the coordinator is off).
  // Sends `map` as it is (its type made "net_map") on the link; the
  // coordinator's own view of the network does not change.
  base::Result<void> sendNetMap(const Connection& to, protocol::NetMap map);
  // A peer outside the links: a UDP socket bound on `bindAddress` stands for
  // it. Relay frames addressed to `privateIP` leave as datagrams (the bare
  // payload) to `udpPeer`; datagrams from `udpPeer` become relay frames with
  // `privateIP` as their id, to the node that last sent to this peer (before
  // any, the newest registered node). Registered nodes learn it through a
  // delta map, later ones in their full map. Returns the bound address
  // ("ADDR:PORT").
  base::Result<std::string> addBridgedPeer(const std::string& name, const std::string& wgPubB64,
                                           const std::string& privateIP, const std::string& udpPeer,
                                           const std::string& bindAddress = "0.0.0.0:0");
  NetCounters netCounters() const;
  // From now on "net_share_create" is answered as NetScript::shareAnswer says.
  base::Result<void> setNetShareAnswer(std::string answer);
  // The STUN responder's UDP port (NetScript::stunResponder); 0 without one.
  std::uint16_t stunPort() const;
  // Direct paths. A node is named by its node id ("node-2"), its WireGuard
  // key, or its name when no other node has that name.
  // The endpoints of the node's newest "net_endpoints" since it last
  // registered (empty before any).
  base::Result<std::vector<std::string>> netEndpoints(const std::string& node) const;
  // Waits until the node has sent a non-empty "net_endpoints".
  base::Result<std::vector<std::string>> awaitNetEndpoints(const std::string& node, Millis timeout) const;
  // Sends "net_punch" to both nodes, each with the other's keys and endpoints,
  // as an answer to a "net_punch_req" would, whether punching is on or not.
  // Both must be registered and online.
  base::Result<void> sendNetPunch(const std::string& a, const std::string& b);
  // The node's newest "net_status"; fails before its first.
  base::Result<NetStatusRecord> netStatus(const std::string& node) const;
  // Waits until the node's newest "net_status" satisfies `done` (called under
  // the coordinator's lock: it must be quick and must not call back into it).
  base::Result<NetStatusRecord> awaitNetStatus(const std::string& node,
                                               const std::function<bool(const NetStatusRecord&)>& done,
                                               Millis timeout) const;
  // The node's "net_access_log" reports, oldest first; empty before its first.
  base::Result<std::vector<protocol::NetAccessLog>> netAccessLogs(const std::string& node) const;
  // Waits until the node's reports satisfy `done` (called under the
  // coordinator's lock: it must be quick and must not call back into it).
  base::Result<std::vector<protocol::NetAccessLog>> awaitNetAccessLogs(
      const std::string& node, const std::function<bool(const std::vector<protocol::NetAccessLog>&)>& done,
      Millis timeout) const;
  // The `tun` of the node's "net_mode" reports, oldest first; empty before its first.
  base::Result<std::vector<bool>> netModes(const std::string& node) const;
  // Waits until the node's reports satisfy `done` (called under the
  // coordinator's lock: it must be quick and must not call back into it).
  base::Result<std::vector<bool>> awaitNetModes(const std::string& node,
                                                const std::function<bool(const std::vector<bool>&)>& done,
                                                Millis timeout) const;
  // Replaces the network's access rules, or its DNS data, for the full maps
  // from now on, and sends every online node a delta with them. (A delta
  // cannot take DNS data away, so there is no clearing it.)
  base::Result<void> setNetACL(std::vector<protocol::NetACLRule> rules);
  base::Result<void> setNetDNS(protocol::NetDNS dns);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Text of the JSON line a program prints for a listener:
// {"listener":"link","url":"ws://127.0.0.1:40123/_tunnel/v1/connect"}
std::string listenerLine(std::string_view name, std::string_view url);

}  // namespace service
