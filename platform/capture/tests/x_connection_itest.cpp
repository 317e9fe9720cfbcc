// The X connection helper on its own: replies and X errors of awaited
// requests, and the events and errors nobody waited for, drained each cycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "capture/x_connection.hpp"
#include "fixtures/xvfb.hpp"

namespace capture {
namespace {

using namespace std::chrono_literals;

TEST(XConnection, AwaitsRepliesAndHandsOverWhatNobodyWaitedFor) {
  auto screen = fixtures::Xvfb::start({.width = 320, .height = 240, .auth = true});
  if (!screen) GTEST_SKIP() << "no X screen: " << screen.error().text();
  auto conn = XConnection::open({.display = screen->display(), .authority = screen->authority().string()}, 2s);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  xcb_connection_t* c = conn->get();
  const xcb_window_t root = conn->screen()->root;
  EXPECT_EQ(conn->screen()->width_in_pixels, 320);

  auto geometry = conn->await<xcb_get_geometry_reply_t>(xcb_get_geometry(c, root));
  ASSERT_TRUE(geometry.has_value()) << geometry.error().text();
  EXPECT_EQ((*geometry)->height, 240);

  // An X error of an awaited request is that request's failure; the connection stays usable.
  auto bad = conn->await<xcb_get_geometry_reply_t>(xcb_get_geometry(c, 0x1234567));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "X hatasi 9 (istek 14.0)");  // BadDrawable, GetGeometry
  auto checked = conn->awaitChecked(xcb_map_window_checked(c, 0x1234567));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), "X hatasi 3 (istek 8.0)");  // BadWindow, MapWindow
  EXPECT_TRUE(conn->awaitChecked(xcb_map_window_checked(c, root)).has_value());
  EXPECT_FALSE(conn->broken());

  // A window's events and an unchecked request's error queue until drained.
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_map_window(c, win);
  xcb_unmap_window(c, 0x7654321);
  ASSERT_TRUE(conn->sync().has_value());
  std::vector<int> seen;
  ASSERT_TRUE(
      conn->drainEvents([&](const xcb_generic_event_t& e) { seen.push_back(e.response_type & 0x7F); }).has_value());
  EXPECT_EQ(seen, (std::vector<int>{XCB_MAP_NOTIFY, 0}));
  seen.clear();
  ASSERT_TRUE(conn->drainEvents([&](const xcb_generic_event_t& e) { seen.push_back(e.response_type); }).has_value());
  EXPECT_TRUE(seen.empty());

  // Extensions are looked up under the deadline, once.
  auto randr = conn->extension(&xcb_randr_id);
  ASSERT_TRUE(randr.has_value()) << randr.error().text();
  EXPECT_TRUE((*randr)->present);
}

// Writing to the socket of a server that is gone raises SIGPIPE, which by
// default ends this process; the test runs with that default.
TEST(XConnection, ALostServerBreaksTheConnectionAndNotTheProcess) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  auto screen = fixtures::Xvfb::start({.width = 320, .height = 240});
  if (!screen) GTEST_SKIP() << "no X screen: " << screen.error().text();
  auto conn = XConnection::open({.display = screen->display()}, 2s);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_TRUE(screen->server().signal(SIGKILL).has_value());
  ASSERT_TRUE(screen->server().wait(5s).has_value());
  // Requests queued without reading first, so the write meets the closed socket.
  for (int i = 0; i < 4; ++i) xcb_get_input_focus(conn->get());
  auto r = conn->sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errXConnection)) << r.error().text();
  EXPECT_TRUE(conn->broken());
  EXPECT_FALSE(conn->drainEvents().has_value());
}

// An X server of our own on an abstract socket: it accepts the set-up, then
// answers the first request with the header of a reply far longer than the
// few bytes that follow, and goes quiet. XCB reads such a reply whole once
// its header is in, waiting without limit for the rest.
class StallingXServer {
 public:
  static std::optional<StallingXServer> start() {
    for (int n = 6000 + static_cast<int>(::getpid() % 1000); n < 7100; ++n) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 1) == 0)
        return StallingXServer(fd, n);
      ::close(fd);
    }
    return std::nullopt;
  }
  StallingXServer(StallingXServer&& o) noexcept
      : listen_(std::exchange(o.listen_, -1)), number_(o.number_), thread_(std::move(o.thread_)) {}
  ~StallingXServer() {
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  std::string display() const { return ":" + std::to_string(number_); }
  // Serves one client until it goes (or the server is destroyed).
  void serveOne() {
    thread_ = std::thread([fd = listen_] {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[64];
      (void)::read(c, buf, 12);  // the set-up request, without a cookie
      xcb_setup_t setup{};
      setup.status = 1;
      setup.protocol_major_version = 11;
      setup.length = (sizeof(xcb_setup_t) - 8 + sizeof(xcb_screen_t)) / 4;
      setup.maximum_request_length = 0xFFFF;
      setup.roots_len = 1;
      setup.resource_id_mask = 0x1FFFFF;
      xcb_screen_t screen{};
      screen.root = 0x100;
      screen.width_in_pixels = 640;
      screen.height_in_pixels = 480;
      screen.root_depth = 24;
      (void)::write(c, &setup, sizeof setup);
      (void)::write(c, &screen, sizeof screen);
      (void)::read(c, buf, 4);  // GetInputFocus
      std::uint8_t reply[32 + 100] = {1, 0, 1, 0};
      const std::uint32_t words = 1 << 18;  // 1 MiB more announced
      std::memcpy(reply + 4, &words, 4);
      (void)::write(c, reply, sizeof reply);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }

 private:
  StallingXServer(int fd, int n) : listen_(fd), number_(n) {}
  int listen_;
  int number_;
  std::thread thread_;
};

TEST(XConnection, AReplyThatStopsHalfwayFailsAtTheDeadline) {
  auto server = StallingXServer::start();
  ASSERT_TRUE(server.has_value());
  server->serveOne();
  auto conn = XConnection::open({.display = server->display()}, 300ms);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(conn->screen()->width_in_pixels, 640);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = conn->sync();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errXDeadline)) << r.error().text();
  EXPECT_EQ(r.error().text(), "X sunucusu 300ms icinde yanit vermedi");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(conn->broken());
}

}  // namespace
}  // namespace capture
