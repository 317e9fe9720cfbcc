// The legacy stream against a real X server (Xvfb): its pictures of a large
// screen, and what a viewer sees when the server dies, stops answering or is
// not there at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "capture/x11_capturer.hpp"
#include "fixtures/x_client.hpp"
#include "fixtures/xvfb.hpp"
#include "i18n/i18n.hpp"
#include "screen/scale_down.hpp"
#include "screen/screen_manager.hpp"
#include "screen_itest_util.hpp"

namespace agent::testing {
namespace {

// The agent finds its display where a desktop session puts it.
void useDisplay(const fixtures::Xvfb& xv) {
  ::setenv("DISPLAY", xv.display().c_str(), 1);
  ::unsetenv("XAUTHORITY");
  ::unsetenv("WAYLAND_DISPLAY");
}

// Large blocks of colour and smooth ramps, as a desktop mostly is.
void drawDesktop(fixtures::XClient& x, std::uint32_t win, int w, int h) {
  x.fill(win, 0, 0, w, h, 0x204060);
  x.fill(win, 100, 100, 900, 600, 0xf0f0f0);
  x.fill(win, 1200, 300, 1000, 900, 0x8a2be2);
  const int rw = 1024, rh = 256;
  std::vector<std::uint32_t> ramp(static_cast<std::size_t>(rw) * rh);
  for (int j = 0; j < rh; ++j) {
    for (int i = 0; i < rw; ++i) {
      ramp[static_cast<std::size_t>(j) * rw + i] =
          (static_cast<std::uint32_t>(i / 4) << 16) | (static_cast<std::uint32_t>(j) << 8) | 0x40;
    }
  }
  x.putPicture(win, 1500, 1400, rw, rh, ramp);
}

struct xScreen {
  std::optional<fixtures::Xvfb> xv;
  std::optional<fixtures::XClient> client;
  std::string skip;
};

xScreen startScreen(int w, int h) {
  xScreen s;
  auto xv = fixtures::Xvfb::start({.width = w, .height = h});
  if (!xv) {
    s.skip = xv.error().text();
    return s;
  }
  s.xv.emplace(std::move(*xv));
  auto c = fixtures::XClient::connect(*s.xv);
  if (!c) {
    s.skip = c.error().text();
    return s;
  }
  s.client.emplace(std::move(*c));
  const auto win = s.client->mapWindow({.x = 0, .y = 0, .width = w, .height = h});
  drawDesktop(*s.client, win, w, h);
  if (auto synced = s.client->sync(); !synced) s.skip = synced.error().text();
  useDisplay(*s.xv);
  return s;
}

Options xOptions() {
  Options o = screenOptions();
  o.timings.ScreenTimes.XRoundTrip = 300ms;
  o.timings.ScreenTimes.GiveUp = 1s;
  return o;
}

TEST(ScreenX11, PicturesOfALargeScreenAreScaledAndLookLikeIt) {
  auto x = startScreen(2880, 1800);
  if (!x.skip.empty()) GTEST_SKIP() << x.skip;
  // A 20 MB screen on a loaded machine: the product's round-trip limit.
  Options o = xOptions();
  o.timings.ScreenTimes.XRoundTrip = 2s;
  auto l = linkScreens(std::move(o));
  ASSERT_TRUE(l.conn);
  screenPeer p(*l.conn);
  p.open("s", {{"mode", "mjpeg"}, {"fps", 10}, {"quality", 70}, {"max_width", 1600}});
  ASSERT_TRUE(p.awaitFrames("s", 2)) << (p.errors["s"].empty() ? "" : p.errors["s"].front());
  const auto& f = p.frames["s"][1];
  EXPECT_EQ(f.Seq, 2u);
  EXPECT_EQ(f.Width, 1600);
  EXPECT_EQ(f.Height, 1000);
  EXPECT_EQ(f.ScreenW, 2880);
  EXPECT_EQ(f.ScreenH, 1800);
  auto picture = service::decodeJPEG(f.Data);
  ASSERT_TRUE(picture) << picture.error().text();

  auto direct = capture::makeX11Capturer({5000ms});
  auto shot = direct->Capture(0);
  ASSERT_TRUE(shot) << shot.error().text();
  const double db = psnr(*picture, screen::scaleDown(*shot, 1600));
  std::printf("PSNR of the stream's picture at quality 70: %.1f dB\n", db);
  EXPECT_GT(db, 38.0);
}

TEST(ScreenX11, AKilledServerGivesOneRetryStatusThenTheGiveUp) {
  auto x = startScreen(640, 480);
  if (!x.skip.empty()) GTEST_SKIP() << x.skip;
  auto l = linkScreens(xOptions());
  ASSERT_TRUE(l.conn);
  screenPeer p(*l.conn);
  p.open("k", {{"fps", 20}});
  ASSERT_TRUE(p.awaitFrames("k", 1));
  ASSERT_EQ(::kill(x.xv->pid(), SIGKILL), 0);
  ASSERT_TRUE(p.until([&] { return !p.errors["k"].empty(); }, 10s));
  EXPECT_EQ(p.errors["k"].front().rfind(i18n::T("scr.err.capture_gave_up", ""), 0), 0u) << p.errors["k"].front();
  ASSERT_EQ(p.statuses["k"].size(), 1u);
  EXPECT_EQ(p.statuses["k"][0].Detail, "capture_retry");
  EXPECT_TRUE(screensActive(*l.agent, 0));
}

TEST(ScreenX11, AStoppedServerGivesUpWhileTheLinkAnswersAndTheTeardownLeavesNoThread) {
  auto x = startScreen(640, 480);
  if (!x.skip.empty()) GTEST_SKIP() << x.skip;
  auto l = linkScreens(xOptions());
  ASSERT_TRUE(l.conn);
  screenPeer p(*l.conn);
  p.open("z", {{"fps", 20}});
  ASSERT_TRUE(p.awaitFrames("z", 1));
  ASSERT_EQ(::kill(x.xv->pid(), SIGSTOP), 0);
  // A new open waits on the stopped server at most its round-trip limit.
  p.open("z2", {{"fps", 20}});
  for (int t = 1; t <= 3; ++t) {
    ASSERT_TRUE(l.conn->sendJSON(json::object{{"type", "screen_ping"}, {"t", t}}));
    ASSERT_TRUE(p.until([&] { return p.pongs.size() >= static_cast<std::size_t>(t); }, 3s)) << t;
  }
  ASSERT_TRUE(p.until([&] { return !p.errors["z"].empty() && !p.errors["z2"].empty(); }, 15s));
  EXPECT_TRUE(screensActive(*l.agent, 0));

  p.open("z3", {{"fps", 20}});
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(l.conn->drop());
  ASSERT_TRUE(l.srv->awaitConnection(std::chrono::milliseconds(15000)));
  const auto teardown = std::chrono::steady_clock::now() - dropped;
  EXPECT_LT(teardown, pinnedOptions().timings.TeardownGrace + 2s);
  ::kill(x.xv->pid(), SIGCONT);
  EXPECT_TRUE(noScreenThreadWithin(5s)) << screenThreads() << " left";
}

TEST(ScreenX11, WithoutADisplayTilesAreRefusedAndTheLegacyStreamGivesUp) {
  struct row {
    const char* name;
    const char* wayland;
    std::string reason;
  };
  const row rows[] = {{"no display", nullptr, ""}, {"a Wayland session", "wayland-0", i18n::T("scr.err.wayland")}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unsetenv("DISPLAY");
    if (r.wayland) {
      ::setenv("WAYLAND_DISPLAY", r.wayland, 1);
    } else {
      ::unsetenv("WAYLAND_DISPLAY");
    }
    auto l = linkScreens(xOptions());
    ASSERT_TRUE(l.conn);
    screenPeer p(*l.conn);
    p.open("tile", {{"mode", "screen2"}});
    p.open("jpeg", {{"mode", "mjpeg"}});
    ASSERT_TRUE(p.until([&] { return !p.errors["tile"].empty() && !p.errors["jpeg"].empty(); }, 10s));
    EXPECT_EQ(p.errors["tile"].front(), screen::noCaptureText);
    EXPECT_EQ(p.errors["jpeg"].front().rfind(i18n::T("scr.err.capture_gave_up", ""), 0), 0u);
    if (!r.reason.empty()) {
      EXPECT_EQ(p.errors["jpeg"].front(), i18n::T("scr.err.capture_gave_up", r.reason));
    }
    EXPECT_TRUE(p.frames.empty());
    EXPECT_TRUE(screensActive(*l.agent, 0));
  }
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace agent::testing
