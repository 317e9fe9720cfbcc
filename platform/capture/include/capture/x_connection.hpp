#pragma once
// One XCB connection whose every wait on the X server has a deadline.
//
// XCB itself never times out: a server that stops answering (a stopped or
// swapped-out X server, a hung driver) would hold a blocked caller forever,
// and with it the stream's thread and its give-up timer. Here every wait on
// the server, the connection set-up included, ends when `roundTrip` has
// passed (a watchdog shuts the socket down); a missed deadline or an I/O
// error marks the connection broken, and its owner drops it and connects
// again later.
//
// Events and errors of requests nobody waits for queue inside XCB until read:
// an owner drains them every cycle (drainEvents), or they pile up.
//
// XCB writes requests out when its buffer fills and on flush: callers keep
// requests small between waits and flush through flush() or a wait, which
// hold SIGPIPE back so that a server gone away breaks the connection rather
// than ending the process, and which are bounded by the deadline as well.
//
// Only local displays (":N[.S]", "unix:N[.S]") are reached; the cookie
// presented is the MIT-MAGIC-COOKIE-1 entry of `authority` for this host and
// display number. One thread at a time uses a connection.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace capture {

class SocketWatchdog;

// A reply as XCB allocates it.
struct XFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, XFree>;

struct XEndpoint {
  std::string display{};        // as DISPLAY names it; empty: there is no X server to reach
  std::string authority{};      // the X authority file (XAUTHORITY); empty: no cookie presented
  bool waylandSession = false;  // WAYLAND_DISPLAY is set (named in the error when display is empty)

  // DISPLAY, XAUTHORITY (else ~/.Xauthority) and WAYLAND_DISPLAY of this process.
  static XEndpoint fromEnvironment();
};

// Identities of the failures a caller tells apart.
extern const base::Error errNoDisplay;    // no DISPLAY
extern const base::Error errWaylandOnly;  // no DISPLAY in a Wayland session
extern const base::Error errXDeadline;    // the server did not answer in time
extern const base::Error errXConnection;  // the connection could not be made or is lost

class XConnection {
 public:
  static base::Result<XConnection> open(const XEndpoint& where, std::chrono::milliseconds roundTrip);

  XConnection(XConnection&& other) noexcept;
  XConnection& operator=(XConnection&& other) noexcept;
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  xcb_connection_t* get() const { return conn_; }
  const xcb_setup_t* setup() const { return xcb_get_setup(conn_); }
  // The screen the display names (".S", else 0).
  xcb_screen_t* screen() const { return screen_; }
  // A deadline was missed or the connection failed: its owner drops it.
  bool broken() const { return broken_; }

  // The reply to the request with this sequence number, by the deadline. An
  // X error comes back as the error; a void request yields null.
  base::Result<XReply<void>> awaitReply(unsigned sequence);
  template <class Reply, class Cookie>
  base::Result<XReply<Reply>> await(Cookie cookie) {
    auto r = awaitReply(cookie.sequence);
    if (!r) return std::unexpected(r.error());
    return XReply<Reply>(static_cast<Reply*>(r->release()));
  }
  // The outcome of a checked request without a reply (`xcb_*_checked`).
  base::Result<void> awaitChecked(xcb_void_cookie_t cookie);
  // Sends what XCB holds.
  base::Result<void> flush();
  // A round trip: every request sent before it has been handled.
  base::Result<void> sync();
  // The extension's data (`present` tells whether the server has it), asked
  // for under the deadline; afterwards XCB serves it from its cache, so
  // requests of the extension never block to look up its opcode.
  base::Result<const xcb_query_extension_reply_t*> extension(xcb_extension_t* ext);
  // Reads every event and error that has arrived and hands each to `onEvent`
  // (an error is an event whose response_type is 0). Never waits.
  base::Result<void> drainEvents(const std::function<void(const xcb_generic_event_t&)>& onEvent = {});

 private:
  XConnection(int sock, std::unique_ptr<SocketWatchdog> watchdog, xcb_connection_t* conn, xcb_screen_t* screen,
              std::chrono::milliseconds roundTrip);
  void release() noexcept;
  base::Error lost();
  // Runs `step` with the watchdog armed for one round trip; a deadline that
  // passed meanwhile is the result, whatever `step` returned.
  template <class T, class Step>
  base::Result<T> bounded(Step step);

  int sock_ = -1;  // our descriptor of the socket XCB uses: the watchdog's to shut down
  std::unique_ptr<SocketWatchdog> watchdog_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::chrono::milliseconds roundTrip_{};
  bool broken_ = false;
};

}  // namespace capture
