#pragma once
// The public side of the stand-in: a visitor's HTTP request on a tunnel's
// loopback port becomes "http_request" (and body frames) on the newest link,
// and the agent's answer flows back to the visitor.
//
// Threads: a Request lives on the thread of its visitor's connection (its
// home); the link's routing table lives on the link's thread, which hands
// each message of a request to the request's home undecoded. Nothing here
// blocks either thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outgoing.hpp"
#include "poster.hpp"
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
struct StreamRoutes;    // public_stream.hpp
struct WSRoutes;        // public_ws.hpp
struct TerminalRoutes;  // public_terminal.hpp

// One visitor request in flight on a link; used on its home thread only.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request(std::shared_ptr<LinkRoutes> link, std::shared_ptr<Poster> home, std::uint64_t id, bool bodyCredit,
          bool flowControl)
      : id(id), link_(std::move(link)), home_(std::move(home)), bodyCredit_(bodyCredit), flowControl_(flowControl) {}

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

  // A message of the agent about this request, handed over by the link.
  void receive(Message m);
  void deliver(Event e);
  void grantBody(std::int64_t increment);

 private:
  void pump();
  std::weak_ptr<LinkRoutes> link_;
  const std::shared_ptr<Poster> home_;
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

// Where the link thread hands a request's messages.
struct Route {
  std::weak_ptr<Request> request;
  std::shared_ptr<Poster> home;
};

// What the public side knows of one link.
struct LinkRoutes : std::enable_shared_from_this<LinkRoutes> {
  LinkRoutes(std::function<void(Outgoing)> submit, std::shared_ptr<Poster> linkThread,
             const boost::asio::any_io_executor& linkExecutor, bool flowControl)
      : submit(std::move(submit)),
        linkThread(std::move(linkThread)),
        flowControl(flowControl),
        toRequests_(std::make_shared<Outbox>(linkExecutor)) {}

  // These three may be used on any thread.
  const std::function<void(Outgoing)> submit;
  const std::shared_ptr<Poster> linkThread;
  const bool flowControl;  // "flow_control" granted in the ack
  std::atomic<bool> closed{false};
  // Public ids start high, so that ids a test picks by hand never collide.
  std::atomic<std::uint64_t> nextID{std::uint64_t{1} << 32};

  // The rest belongs to the link's thread.
  std::unordered_map<std::uint64_t, Route> requests;
  std::unordered_set<std::uint64_t> retired;
  std::deque<std::uint64_t> retiredOrder;
  // TCP and UDP streams of the public side, made with the first one.
  std::shared_ptr<StreamRoutes> streams;
  // WebSocket tunnels of the public side, made with the first one.
  std::shared_ptr<WSRoutes> ws;
  // Terminals of the terminal listener, made with the first one.
  std::shared_ptr<TerminalRoutes> terminals;

  // Any thread.
  void sendText(std::string text);
  // Takes a message of a public request (and may move its data away); false
  // leaves it to the test's queue.
  bool deliver(Message& m);
  // The link ended: every open request learns it.
  void linkClosed();
  // Starts routing `id` to `route` and sends `text` (its "http_request").
  void open(std::uint64_t id, Route route, std::string text);

 private:
  static constexpr std::size_t kSweepMin = 256;
  // Routes of requests that no longer exist become retired ids.
  void sweep();
  void remember(std::uint64_t id);
  void tellLinkLost(const Route& route);
  std::size_t sweepAt_ = kSweepMin;
  // Everything for a request goes through here, so that it arrives in order.
  std::shared_ptr<Outbox> toRequests_;
};

struct Listener;

// The public listeners and the links they serve through; any thread.
class PublicSide {
 public:
  void addLink(const std::shared_ptr<LinkRoutes>& link);
  // The newest open link with an ack, or none.
  std::shared_ptr<LinkRoutes> currentLink();
  // Registers the request and sends "http_request"; none when no agent is
  // connected. The request lives on the thread of `home`, the caller's.
  std::shared_ptr<Request> start(const std::shared_ptr<Poster>& home, const std::string& tunnelID,
                                 const VisitorRequest& vr);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<LinkRoutes>> links_;
};

}  // namespace service::pub
