// The X connection helper on its own: replies and X errors of awaited
// requests, and the events and errors nobody waited for, drained each cycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/randr.h>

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

}  // namespace
}  // namespace capture
