#pragma once
// The public side of the stand-in: a visitor's HTTP request on a tunnel's
// loopback port becomes "http_request" (and body frames) on the newest link,
// and the agent's answer flows back to the visitor. Everything here lives on
// the server's I/O thread; nothing blocks it.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outgoing.hpp"
#include "protocol/http.hpp"
#include "service/service.hpp"

namespace service::pub {

inline constexpr std::size_t kFrameMax = 64 * 1024;          // payload of one body frame
inline constexpr std::int64_t kInitialWindow = 2 << 20;      // agent's credit per request, both ways
inline constexpr std::int64_t kFrameOverhead = 4096;         // request-body credit cost on top of the payload
inline constexpr std::int64_t kGrantStep = 256 * 1024;       // response credit is handed back in these steps
inline constexpr std::size_t kLinkBacklogMax = 1 << 20;      // body bytes handed to the link and not yet written
inline constexpr std::size_t kBodyBacklogMax = 4 * kFrameMax;  // body bytes read from a visitor and not yet sent
inline constexpr std::string_view kVisitorGone = "ziyaretci baglantiyi kapatti";
inline constexpr std::string_view kNoAgent = "tunele bagli ajan yok";
inline constexpr std::string_view kLinkLost = "ajan baglantisi koptu";

// Wakes one waiting coroutine; a notify without a waiter is kept for the next wait.
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  boost::asio::awaitable<void> wait() {
    if (!pending_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  bool pending_ = false;
  boost::asio::steady_timer timer_;
};

// What the agent sent for one request, in order.
struct Event {
  enum class Kind { Head, Data, Trailers, Error };
  Kind kind = Kind::Data;
  protocol::HTTPResponse head{};
  std::string data{};
  bool fin = false;
  protocol::Header trailers{};
  std::string code{};     // Error: the agent's code, or empty when the link was lost
  std::string message{};  // Error: the text for the visitor
};

// The status a visitor gets for an "http_error" code.
int statusForError(std::string_view code);

// A visitor's request as read from HTTP/1.1 or HTTP/2.
struct VisitorRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  bool hasBody = false;
  std::int64_t contentLength = 0;  // 0 when unknown
  std::string remoteAddr;
  int httpMajor = 1;
};

// "content-type" -> "Content-Type".
std::string canonicalKey(std::string_view name);

struct LinkRoutes;
struct StreamRoutes;  // public_stream.hpp
struct WSRoutes;      // public_ws.hpp

// One visitor request in flight on a link.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request(std::weak_ptr<LinkRoutes> link, std::uint64_t id, bool bodyCredit, bool flowControl)
      : id(id), link_(std::move(link)), bodyCredit_(bodyCredit), flowControl_(flowControl) {}

  const std::uint64_t id;
  std::deque<Event> events;
  std::function<void()> onEvent;     // the visitor's side has something to read in `events`
  std::function<void()> onBodyRoom;  // the visitor's reader may go on

  // Request body toward the agent, sent as far as credit and the link allow.
  void queueBody(std::string bytes, bool fin);
  std::size_t bodyBacklog() const { return pendingBytes_; }
  // Bytes of the answer the visitor took; credit goes back in kGrantStep steps.
  void absorbed(std::size_t n);
  // The visitor left before the answer was complete: tells the agent.
  void cancel(std::string_view reason);
  // The exchange is over on the visitor's side; later messages are swallowed.
  void retire();
  bool answered() const { return answered_; }

  // Called by the link's routes.
  void deliver(Event e);
  void grantBody(std::int64_t increment);

 private:
  void pump();
  std::weak_ptr<LinkRoutes> link_;
  const bool bodyCredit_;
  const bool flowControl_;
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  bool finQueued_ = false;
  bool finSent_ = false;
  std::int64_t bodyWindow_ = kInitialWindow;
  std::size_t linkBacklog_ = 0;
  std::uint32_t seq_ = 0;
  std::int64_t ungranted_ = 0;
  bool answered_ = false;  // the agent's answer is complete (last frame or error)
  bool retired_ = false;
};

// What the public side knows of one link.
struct LinkRoutes : std::enable_shared_from_this<LinkRoutes> {
  std::function<void(Outgoing)> submit;
  bool flowControl = false;  // "flow_control" granted in the ack
  bool closed = false;
  std::map<std::uint64_t, std::weak_ptr<Request>> requests;
  std::set<std::uint64_t> retired;
  std::deque<std::uint64_t> retiredOrder;
  // Public ids start high, so that ids a test picks by hand never collide.
  std::uint64_t nextID = std::uint64_t{1} << 32;
  // TCP and UDP streams of the public side, made with the first one.
  std::shared_ptr<StreamRoutes> streams;
  // WebSocket tunnels of the public side, made with the first one.
  std::shared_ptr<WSRoutes> ws;

  void sendText(std::string text);
  // Takes a message of a public request; false leaves it to the test's queue.
  bool deliver(const Message& m);
  // The link ended: every open request learns it.
  void linkClosed();
  void forget(std::uint64_t id);
};

struct Listener;

// The public listeners and the links they serve through.
struct PublicSide {
  std::vector<std::weak_ptr<LinkRoutes>> links;
  // The newest open link with an ack, or none.
  std::shared_ptr<LinkRoutes> currentLink();
  // Registers the request and sends "http_request"; none when no agent is connected.
  std::shared_ptr<Request> start(const std::string& tunnelID, const VisitorRequest& vr);
};

}  // namespace service::pub
