#pragma once
// The WebSocket link to the service: dial (TCP, TLS, upgrade) and the
// operations the read loop, the keepalive and the batched writer use.
//
// A link lives on the executor of the coroutine that dialled it; read, ping
// and the writer's operations run there. A read, write or ping that ends by
// its context closes the link: like every failed operation it leaves the link
// unusable, and the connection ends.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/timings.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "link/batch_sink.hpp"
#include "link/tls.hpp"

namespace agent::link {

inline constexpr std::string_view kLinkPath = "/_tunnel/v1/connect";
inline constexpr std::string_view kClientVersion = "0.1.0";
// The largest message the service may send.
inline constexpr std::size_t kReadLimit = 1 << 20;

struct Timings {
  // TCP connect, TLS handshake and upgrade together.
  std::chrono::nanoseconds dial = agent::Timings{}.Dial;
};

// The read failed because the peer closed the link; closeStatus() holds its code and reason.
extern const base::Error errPeerClosed;
// A message of the peer was larger than the read limit.
extern const base::Error errReadLimit;
// The token holds a control character and would corrupt the upgrade request.
extern const base::Error errTokenControlChars;

struct Message {
  MessageKind kind = MessageKind::Text;
  std::string data;  // bytes, text or not
};

struct CloseStatus {
  int code = 0;
  std::string reason;
};

class Link : public BatchSink, public std::enable_shared_from_this<Link> {
 public:
  // One whole text or binary message. Control frames are answered on the way.
  virtual boost::asio::awaitable<base::Result<Message>> read(base::Context ctx) = 0;
  // Set once a read failed with errPeerClosed.
  virtual std::optional<CloseStatus> closeStatus() const = 0;
  // A protocol ping; returns once the peer's pong arrived (a read must be running).
  virtual boost::asio::awaitable<base::Result<void>> ping(base::Context ctx) = 0;
  // Writes the transport was given so far (one per corked batch).
  virtual std::uint64_t transportWrites() const = 0;
  virtual bool secure() const = 0;
};

struct DialRequest {
  std::string url;  // linkURL()
  std::string token;
  // For "wss": the trust roots; empty means the system trust store.
  std::shared_ptr<const TlsConfig> tls;
  std::string clientVersion = std::string(kClientVersion);
  std::size_t readLimit = kReadLimit;
  // Off only for tests of the uncorked path.
  bool cork = true;
  Timings timings;
};

struct DialFailure {
  // The service's HTTP status when it refused the upgrade; 0 when it gave none.
  int httpStatus = 0;
  TlsFailure tls = TlsFailure::None;
  base::Error err;
};

// "wss://" (or "ws://" when `insecure`) + address + the link path.
std::string linkURL(std::string_view serverAddr, bool insecure);

struct LinkAddress {
  bool secure = true;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // as in the URL, brackets and port kept
  std::string target;      // path and query
};
base::Result<LinkAddress> parseLinkURL(std::string_view url);

// A token goes into a header: no control characters, no DEL.
base::Result<void> checkToken(std::string_view token);

boost::asio::awaitable<std::expected<std::shared_ptr<Link>, DialFailure>> dial(base::Context ctx, DialRequest req);

}  // namespace agent::link
