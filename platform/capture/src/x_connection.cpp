#include "capture/x_connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/sprintf.hpp"
#include "sigpipe_guard.hpp"
#include "socket_watchdog.hpp"
#include "x_socket.hpp"

namespace capture {

const base::Error errNoDisplay = base::Error::named("X ekrani yok (DISPLAY tanimli degil)");
const base::Error errWaylandOnly =
    base::Error::named("Wayland oturumu: X ekrani yok (yalnizca WAYLAND_DISPLAY tanimli)");
const base::Error errXDeadline = base::Error::named("X sunucusu zamaninda yanit vermedi");
const base::Error errXConnection = base::Error::named("X baglantisi kurulamadi");

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

base::Error deadlineMissed(std::chrono::milliseconds roundTrip) {
  return base::Error::ofKind(errXDeadline, base::sprintf("X sunucusu %v icinde yanit vermedi", roundTrip));
}

base::Error xError(const xcb_generic_error_t& e) {
  return base::Error(base::sprintf("X hatasi %d (istek %d.%d)", static_cast<int>(e.error_code),
                                   static_cast<int>(e.major_code), static_cast<int>(e.minor_code)));
}

}  // namespace

XEndpoint XEndpoint::fromEnvironment() {
  XEndpoint e{
      .display = env("DISPLAY"), .authority = env("XAUTHORITY"), .waylandSession = !env("WAYLAND_DISPLAY").empty()};
  if (e.authority.empty() && !env("HOME").empty()) e.authority = env("HOME") + "/.Xauthority";
  return e;
}

base::Result<XConnection> XConnection::open(const XEndpoint& where, std::chrono::milliseconds roundTrip) {
  if (where.display.empty()) return base::fail(where.waylandSession ? errWaylandOnly : errNoDisplay);
  auto name = parseDisplayName(where.display);
  if (!name) return base::fail(base::Error::ofKind(errXConnection, name.error().text()));
  auto sock = connectLocalDisplay(name->number);
  if (!sock) return base::fail(base::Error::ofKind(errXConnection, sock.error().text()));
  auto watchdog = std::make_unique<SocketWatchdog>(*sock);
  xcb_connection_t* conn = nullptr;
  auto giveUp = [&](base::Error e) {
    watchdog.reset();
    if (conn != nullptr) xcb_disconnect(conn);
    ::close(*sock);
    return base::fail(std::move(e));
  };
  // XCB owns (and closes) a descriptor of its own; ours stays for the watchdog.
  const int forXcb = ::fcntl(*sock, F_DUPFD_CLOEXEC, 3);
  if (forXcb < 0) return giveUp(base::Error::ofKind(errXConnection, base::sprintf("dup: %s", std::strerror(errno))));

  auto cookie = findCookie(where.authority, name->number);
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = static_cast<int>(cookie->name.size());
    auth.name = cookie->name.data();
    auth.datalen = static_cast<int>(cookie->data.size());
    auth.data = cookie->data.data();
  }
  watchdog->arm(Clock::now() + roundTrip);
  {
    SigpipeGuard quiet;
    conn = xcb_connect_to_fd(forXcb, cookie ? &auth : nullptr);
  }
  if (watchdog->disarm()) return giveUp(deadlineMissed(roundTrip));
  if (const int code = xcb_connection_has_error(conn))
    return giveUp(base::Error::ofKind(
        errXConnection, base::sprintf("X sunucusu %s baglantiyi reddetti (xcb hata %d)", where.display, code)));
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < name->screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem <= 0) return giveUp(base::Error(base::sprintf("X ekrani %d yok: %s", name->screen, where.display)));
  return XConnection(*sock, std::move(watchdog), conn, roots.data, roundTrip);
}

XConnection::XConnection(int sock, std::unique_ptr<SocketWatchdog> watchdog, xcb_connection_t* conn,
                         xcb_screen_t* screen, std::chrono::milliseconds roundTrip)
    : sock_(sock), watchdog_(std::move(watchdog)), conn_(conn), screen_(screen), roundTrip_(roundTrip) {}

XConnection::XConnection(XConnection&& other) noexcept
    : sock_(std::exchange(other.sock_, -1)),
      watchdog_(std::move(other.watchdog_)),
      conn_(std::exchange(other.conn_, nullptr)),
      screen_(std::exchange(other.screen_, nullptr)),
      roundTrip_(other.roundTrip_),
      broken_(other.broken_) {}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
  if (this != &other) {
    release();
    sock_ = std::exchange(other.sock_, -1);
    watchdog_ = std::move(other.watchdog_);
    conn_ = std::exchange(other.conn_, nullptr);
    screen_ = std::exchange(other.screen_, nullptr);
    roundTrip_ = other.roundTrip_;
    broken_ = other.broken_;
  }
  return *this;
}

XConnection::~XConnection() { release(); }

void XConnection::release() noexcept {
  watchdog_.reset();  // its thread is done with the socket before the socket goes
  if (conn_ != nullptr) xcb_disconnect(conn_);
  if (sock_ >= 0) ::close(sock_);
  conn_ = nullptr;
  sock_ = -1;
}

base::Error XConnection::lost() {
  broken_ = true;
  return base::Error::ofKind(errXConnection,
                             base::sprintf("X baglantisi koptu (xcb hata %d)", xcb_connection_has_error(conn_)));
}

template <class T, class Step>
base::Result<T> XConnection::bounded(Step step) {
  if (broken_ || xcb_connection_has_error(conn_) != 0) return base::fail(lost());
  watchdog_->arm(Clock::now() + roundTrip_);
  base::Result<T> result = [&] {
    SigpipeGuard quiet;
    return step();
  }();
  if (watchdog_->disarm()) {
    broken_ = true;
    return base::fail(deadlineMissed(roundTrip_));
  }
  return result;
}

base::Result<XReply<void>> XConnection::awaitReply(unsigned sequence) {
  return bounded<XReply<void>>([&]() -> base::Result<XReply<void>> {
    if (xcb_flush(conn_) <= 0) return base::fail(lost());
    xcb_generic_error_t* error = nullptr;
    XReply<void> reply(xcb_wait_for_reply(conn_, sequence, &error));
    if (error != nullptr) {
      XReply<xcb_generic_error_t> owned(error);
      return base::fail(xError(*owned));
    }
    if (!reply) return base::fail(lost());
    return reply;
  });
}

base::Result<void> XConnection::flush() {
  return bounded<void>([&]() -> base::Result<void> {
    if (xcb_flush(conn_) <= 0) return base::fail(lost());
    return {};
  });
}

base::Result<void> XConnection::sync() {
  auto r = await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn_));
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> XConnection::awaitChecked(xcb_void_cookie_t cookie) {
  // A checked request without a reply has its outcome once a later round trip
  // is answered; XCB then holds it and asking does not wait.
  if (auto s = sync(); !s) return s;
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  if (xcb_poll_for_reply(conn_, cookie.sequence, &reply, &error) != 0 && error != nullptr) {
    XReply<xcb_generic_error_t> owned(error);
    std::free(reply);
    return base::fail(xError(*owned));
  }
  std::free(reply);
  return {};
}

base::Result<const xcb_query_extension_reply_t*> XConnection::extension(xcb_extension_t* ext) {
  xcb_prefetch_extension_data(conn_, ext);
  if (auto s = sync(); !s) return std::unexpected(s.error());
  return bounded<const xcb_query_extension_reply_t*>([&]() -> base::Result<const xcb_query_extension_reply_t*> {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, ext);
    if (data == nullptr) return base::fail(lost());
    return data;
  });
}

base::Result<void> XConnection::drainEvents(const std::function<void(const xcb_generic_event_t&)>& onEvent) {
  return bounded<void>([&]() -> base::Result<void> {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      XReply<xcb_generic_event_t> owned(ev);
      if (onEvent) onEvent(*owned);
    }
    if (xcb_connection_has_error(conn_) != 0) return base::fail(lost());
    return {};
  });
}

}  // namespace capture
