// The X11 capturer against real Xvfb servers: pixels as an X client drew
// them, with and without MIT-SHM, on RandR monitors; the failures of a
// missing, refusing, killed or stopped server, each within the deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture/x11_capturer.hpp"
#include "fixtures/x_client.hpp"
#include "fixtures/xvfb.hpp"

namespace capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr X11Timings kTimings{.roundTrip = 2s};

XEndpoint endpointOf(const fixtures::Xvfb& screen) {
  return {.display = screen.display(), .authority = screen.authority().string()};
}

#define START_XVFB(var, ...)                                                           \
  auto var##_started = fixtures::Xvfb::start(__VA_ARGS__);                             \
  if (!var##_started) GTEST_SKIP() << "no X screen: " << var##_started.error().text(); \
  auto& var = *var##_started

// Whether `frame` is width × height and shows the pattern from (originX, originY) on.
testing::AssertionResult showsPattern(const base::Result<Frame>& frame, int width, int height, int originX,
                                      int originY) {
  if (!frame) return testing::AssertionFailure() << frame.error().text();
  if (frame->width() != width || frame->height() != height)
    return testing::AssertionFailure() << frame->width() << "x" << frame->height();
  int bad = 0;
  std::string first;
  for (int y = 0; y < height; ++y) {
    const auto row = frame->row(y);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t want = fixtures::patternPixel(originX + x, originY + y);
      const std::uint8_t* p = row.data() + 4 * x;
      const std::uint32_t got = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      if ((got != want || p[3] != 255) && bad++ == 0)
        first =
            std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) + " for " + std::to_string(want);
    }
  }
  if (bad > 0) return testing::AssertionFailure() << bad << " pixels differ, the first at " << first;
  return testing::AssertionSuccess();
}

// A full-screen window with the pattern drawn into it, shown while the client lives.
base::Result<fixtures::XClient> drawFullScreenPattern(const fixtures::Xvfb& screen, int w, int h) {
  auto client = fixtures::XClient::connect(screen);
  if (!client) return client;
  const auto win = client->mapWindow({.x = 0, .y = 0, .width = w, .height = h});
  client->drawPattern(win, w, h);
  if (auto synced = client->sync(); !synced) return std::unexpected(synced.error());
  return client;
}

TEST(X11Capturer, CapturesTheScreenPixelExactWithSharedMemory) {
  START_XVFB(screen, {.width = 1920, .height = 1080, .auth = true});
  auto client = fixtures::XClient::connect(screen);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  const auto win = client->mapWindow({.x = 0, .y = 0, .width = 1920, .height = 1080});
  client->drawPattern(win, 1920, 1080);
  ASSERT_TRUE(client->sync().has_value());

  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  EXPECT_EQ(capturer->NumDisplays(), 1);
  EXPECT_EQ(capturer->Bounds(0), (DisplayRect{0, 0, 1920, 1080}));
  auto frame = capturer->Capture(0);
  ASSERT_TRUE(showsPattern(frame, 1920, 1080, 0, 0));
  EXPECT_EQ(frame->stride(), 1920 * 4);
  EXPECT_EQ(capturer->Method(), "x11shm");

  // The next capture shows what changed, and the frame taken before keeps its pixels.
  client->fill(win, 100, 200, 10, 10, 0x123456);
  ASSERT_TRUE(client->sync().has_value());
  auto next = capturer->Capture(0);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  const auto* p = next->row(205).data() + 4 * 105;
  EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{0x12, 0x34, 0x56, 255}));
  EXPECT_TRUE(showsPattern(frame, 1920, 1080, 0, 0)) << "a frame is a copy, never the shared segment";

  EXPECT_FALSE(capturer->Capture(1).has_value());
  EXPECT_EQ(capturer->Capture(1).error().text(), "gecersiz ekran: 1");
  EXPECT_EQ(capturer->Capture(-1).error().text(), "gecersiz ekran: -1");
  EXPECT_EQ(capturer->Bounds(1), DisplayRect{});
  EXPECT_EQ(capturer->Bounds(-1), DisplayRect{});
}

TEST(X11Capturer, WithoutMitShmGivesTheSamePixelsWithPlainGetImage) {
  START_XVFB(screen, {.width = 1920, .height = 1080, .withoutExtensions = {"MIT-SHM"}});
  auto client = drawFullScreenPattern(screen, 1920, 1080);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  EXPECT_TRUE(showsPattern(capturer->Capture(0), 1920, 1080, 0, 0));
  EXPECT_EQ(capturer->Method(), "x11");
}

TEST(X11Capturer, AServerThatCannotAttachOurSegmentIsReadWithPlainGetImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "an IPC namespace for Xvfb needs root";
  START_XVFB(screen, {.width = 800, .height = 600, .ownIpcNamespace = true});
  auto client = drawFullScreenPattern(screen, 800, 600);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  EXPECT_EQ(capturer->Method(), "x11shm");  // offered, not yet tried
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(showsPattern(capturer->Capture(0), 800, 600, 0, 0));
    EXPECT_EQ(capturer->Method(), "x11");
  }
}

TEST(X11Capturer, VirtualMonitorAtANonZeroOriginIsADisplayOfItsOwn) {
  START_XVFB(screen, {.width = 1920, .height = 1080});
  auto client = drawFullScreenPattern(screen, 1920, 1080);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  ASSERT_EQ(capturer->NumDisplays(), 1);
  auto set = fixtures::runShell(screen.shellEnv() + "xrandr --setmonitor QNRIGHT 960/254x1080/286+960+0 none");
  ASSERT_EQ(set.exit, 0) << set.output;

  // The same connection sees the new layout: monitors are read on every call.
  ASSERT_EQ(capturer->NumDisplays(), 2);
  EXPECT_EQ(capturer->Bounds(0), (DisplayRect{960, 0, 1920, 1080}));
  EXPECT_EQ(capturer->Bounds(1), (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(showsPattern(capturer->Capture(0), 960, 1080, 960, 0));
}

TEST(X11Capturer, ThePrimaryMonitorComesFirst) {
  START_XVFB(screen, {.width = 1920, .height = 1080});
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  auto set = fixtures::runShell(screen.shellEnv() + "xrandr --setmonitor QNLEFT 960/254x1080/286+0+0 none && " +
                                screen.shellEnv() + "xrandr --setmonitor '*QNRIGHT' 960/254x540/143+960+540 none");
  ASSERT_EQ(set.exit, 0) << set.output;
  ASSERT_EQ(capturer->NumDisplays(), 3);
  EXPECT_EQ(capturer->Bounds(0), (DisplayRect{960, 540, 1920, 1080}));
}

TEST(X11Capturer, AtMost32Displays) {
  START_XVFB(screen, {.width = 640, .height = 480});
  std::string line;
  for (int i = 0; i < 34; ++i)
    line += screen.shellEnv() + "xrandr --setmonitor QN" + std::to_string(i) + " 10/3x10/3+" + std::to_string(i) +
            "+0 none && ";
  auto set = fixtures::runShell(line + "true");
  ASSERT_EQ(set.exit, 0) << set.output;
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  EXPECT_EQ(capturer->NumDisplays(), kMaxDisplays);
  EXPECT_NE(capturer->Bounds(kMaxDisplays - 1), DisplayRect{});
  EXPECT_EQ(capturer->Bounds(kMaxDisplays), DisplayRect{});
  EXPECT_EQ(capturer->Capture(kMaxDisplays).error().text(), "gecersiz ekran: 32");
}

TEST(X11Capturer, SixteenBitScreenIsRefusedWithTheDepth) {
  START_XVFB(screen, {.width = 640, .height = 480, .depth = 16});
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  EXPECT_EQ(capturer->NumDisplays(), 1);
  auto frame = capturer->Capture(0);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "desteklenmeyen piksel bicimi: 16 bit/piksel");
}

TEST(X11Capturer, NoDisplayMeansNoDisplays) {
  for (const bool wayland : {false, true}) {
    auto capturer = makeX11Capturer(kTimings, XEndpoint{.display = "", .authority = "", .waylandSession = wayland});
    EXPECT_EQ(capturer->NumDisplays(), 0);
    EXPECT_EQ(capturer->Bounds(0), DisplayRect{});
    auto frame = capturer->Capture(0);
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(frame.error().is(wayland ? errWaylandOnly : errNoDisplay)) << frame.error().text();
  }
  // A display nobody serves, and names that are not a local display.
  for (const char* name : {":4999", "otherhost:0", ":x", "unix:"}) {
    auto capturer = makeX11Capturer(kTimings, XEndpoint{.display = name});
    EXPECT_EQ(capturer->NumDisplays(), 0) << name;
    auto frame = capturer->Capture(0);
    ASSERT_FALSE(frame.has_value()) << name;
    EXPECT_TRUE(frame.error().is(errXConnection)) << name << ": " << frame.error().text();
  }
}

TEST(X11Capturer, AServerThatWantsACookieRefusesOneWithout) {
  START_XVFB(screen, {.width = 320, .height = 240, .auth = true});
  auto capturer = makeX11Capturer(kTimings, XEndpoint{.display = screen.display()});
  auto frame = capturer->Capture(0);
  ASSERT_FALSE(frame.has_value());
  EXPECT_TRUE(frame.error().is(errXConnection)) << frame.error().text();
  EXPECT_EQ(makeX11Capturer(kTimings, endpointOf(screen))->NumDisplays(), 1);
}

TEST(X11Capturer, AKilledServerGivesErrorsAndTheProcessLivesOn) {
  START_XVFB(screen, {.width = 320, .height = 240});
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  ASSERT_TRUE(capturer->Capture(0).has_value());
  ASSERT_TRUE(screen.server().signal(SIGKILL).has_value());
  ASSERT_TRUE(screen.server().wait(5s).has_value());
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto frame = capturer->Capture(0);
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(frame.error().is(errXConnection)) << frame.error().text();
    EXPECT_LT(Clock::now() - t0, 1s);
  }
  EXPECT_EQ(capturer->NumDisplays(), 0);
  EXPECT_EQ(capturer->Bounds(0), DisplayRect{});
}

TEST(X11Capturer, AStoppedServerFailsEachCallAtTheDeadlineAndIsUsedAgainOnceItRuns) {
  START_XVFB(screen, {.width = 640, .height = 480});
  constexpr X11Timings shortWait{.roundTrip = 300ms};
  auto capturer = makeX11Capturer(shortWait, endpointOf(screen));
  ASSERT_TRUE(capturer->Capture(0).has_value());
  auto fresh = makeX11Capturer(shortWait, endpointOf(screen));  // connects only after the stop

  ASSERT_TRUE(screen.server().signal(SIGSTOP).has_value());
  struct Call {
    const char* what;
    std::function<bool()> fails;
  };
  const Call calls[] = {
      {"capture", [&] { return !capturer->Capture(0).has_value(); }},
      {"count", [&] { return capturer->NumDisplays() == 0; }},
      {"connection set-up",
       [&] {
         auto f = fresh->Capture(0);
         return !f.has_value() && f.error().is(errXDeadline);
       }},
  };
  for (const auto& call : calls) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(call.fails()) << call.what;
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 250ms) << call.what;
    EXPECT_LT(took, 1500ms) << call.what;
  }
  ASSERT_TRUE(screen.server().signal(SIGCONT).has_value());
  auto again = capturer->Capture(0);
  EXPECT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(capturer->Method(), "x11shm");
}

// A session's capture thread and the read loop asking for the count and
// bounds share one capturer (and its one connection).
TEST(X11Capturer, CallsFromSeveralThreadsShareTheConnection) {
  START_XVFB(screen, {.width = 640, .height = 480});
  auto client = drawFullScreenPattern(screen, 640, 480);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool ok = t == 0   ? showsPattern(capturer->Capture(0), 640, 480, 0, 0)
                        : t == 1 ? capturer->Bounds(0) == DisplayRect{0, 0, 640, 480}
                                 : (capturer->Close(), capturer->NumDisplays() == 1);
        if (!ok) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

TEST(X11Capturer, CloseLetsGoAndTheNextCallConnectsAgain) {
  START_XVFB(screen, {.width = 320, .height = 240});
  auto client = drawFullScreenPattern(screen, 320, 240);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto capturer = makeX11Capturer(kTimings, endpointOf(screen));
  ASSERT_TRUE(capturer->Capture(0).has_value());
  capturer->Close();
  capturer->Close();
  EXPECT_TRUE(showsPattern(capturer->Capture(0), 320, 240, 0, 0));
}

}  // namespace
}  // namespace capture
