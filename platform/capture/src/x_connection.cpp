#include "capture/x_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/sprintf.hpp"
#include "sigpipe_guard.hpp"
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

// XCB's set-up exchange blocks without a time-out. It runs on a descriptor
// that shares its socket with `sock`; should the deadline pass, shutting the
// socket down ends the exchange with an error. The socket stays ours until
// the exchange has returned, so no other descriptor can be shut by mistake.
xcb_connection_t* connectWithDeadline(int sock, xcb_auth_info_t* auth, Clock::time_point deadline, bool& timedOut) {
  const int forXcb = ::fcntl(sock, F_DUPFD_CLOEXEC, 3);
  if (forXcb < 0) return nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return done; })) {
      timedOut = true;
      ::shutdown(sock, SHUT_RDWR);
    }
  });
  xcb_connection_t* conn = nullptr;
  {
    SigpipeGuard quiet;
    conn = xcb_connect_to_fd(forXcb, auth);  // owns forXcb from here on
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return conn;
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

  auto cookie = findCookie(where.authority, name->number);
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = static_cast<int>(cookie->name.size());
    auth.name = cookie->name.data();
    auth.datalen = static_cast<int>(cookie->data.size());
    auth.data = cookie->data.data();
  }
  bool timedOut = false;
  xcb_connection_t* conn = connectWithDeadline(*sock, cookie ? &auth : nullptr, Clock::now() + roundTrip, timedOut);
  ::close(*sock);
  if (conn == nullptr) return base::fail(base::Error::ofKind(errXConnection, "X baglantisi kurulamadi: dup"));
  if (timedOut) {
    xcb_disconnect(conn);
    return base::fail(deadlineMissed(roundTrip));
  }
  if (const int code = xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return base::fail(base::Error::ofKind(
        errXConnection, base::sprintf("X sunucusu %s baglantiyi reddetti (xcb hata %d)", where.display, code)));
  }
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < name->screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem <= 0) {
    xcb_disconnect(conn);
    return base::fail(base::sprintf("X ekrani %d yok: %s", name->screen, where.display));
  }
  return XConnection(conn, roots.data, roundTrip);
}

XConnection::XConnection(XConnection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      screen_(std::exchange(other.screen_, nullptr)),
      roundTrip_(other.roundTrip_),
      broken_(other.broken_) {}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    screen_ = std::exchange(other.screen_, nullptr);
    roundTrip_ = other.roundTrip_;
    broken_ = other.broken_;
  }
  return *this;
}

XConnection::~XConnection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

base::Error XConnection::lost() {
  broken_ = true;
  return base::Error::ofKind(errXConnection,
                             base::sprintf("X baglantisi koptu (xcb hata %d)", xcb_connection_has_error(conn_)));
}

base::Result<XReply<void>> XConnection::awaitReply(unsigned sequence) {
  if (broken_ || xcb_connection_has_error(conn_) != 0) return base::fail(lost());
  if (!flush()) return base::fail(lost());
  const auto deadline = Clock::now() + roundTrip_;
  const int fd = xcb_get_file_descriptor(conn_);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what the socket holds without waiting.
    if (xcb_poll_for_reply(conn_, sequence, &reply, &error) != 0) {
      if (error != nullptr) {
        XReply<xcb_generic_error_t> owned(error);
        std::free(reply);
        return base::fail(xError(*owned));
      }
      return XReply<void>(reply);
    }
    if (xcb_connection_has_error(conn_) != 0) return base::fail(lost());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      broken_ = true;
      return base::fail(deadlineMissed(roundTrip_));
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return base::fail(lost());
  }
}

bool XConnection::flush() {
  SigpipeGuard quiet;
  return xcb_flush(conn_) > 0;
}

base::Result<void> XConnection::sync() {
  auto r = await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn_));
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> XConnection::awaitChecked(xcb_void_cookie_t cookie) {
  // A checked request without a reply has its outcome once a later round trip is answered.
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
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, ext);
  if (data == nullptr) return base::fail(lost());
  return data;
}

base::Result<void> XConnection::drainEvents(const std::function<void(const xcb_generic_event_t&)>& onEvent) {
  if (broken_) return base::fail(lost());
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
    XReply<xcb_generic_event_t> owned(ev);
    if (onEvent) onEvent(*owned);
  }
  if (xcb_connection_has_error(conn_) != 0) return base::fail(lost());
  return {};
}

}  // namespace capture
