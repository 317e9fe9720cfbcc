// Screen sessions through the stand-in and the agent's real read loop, with a
// screen source of the test's own: the legacy stream's pictures, numbers and
// sizes, the clamps and modes of an open, replacement and the session limit,
// failing captures and the give-up, and the link's end taking every stream
// and its thread with it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "i18n/i18n.hpp"
#include "screen/screen_manager.hpp"
#include "screen_itest_util.hpp"

namespace agent::testing {
namespace {

// Displays of fixed sizes, each one colour; captures can be made to fail.
class fakeScreen : public capture::Capturer {
 public:
  explicit fakeScreen(std::vector<capture::DisplayRect> displays) : displays_(std::move(displays)) {
    for (std::size_t i = 0; i < displays_.size(); ++i) {
      const auto& d = displays_[i];
      std::vector<std::uint8_t> px(static_cast<std::size_t>(d.width()) * static_cast<std::size_t>(d.height()) * 4);
      for (std::size_t p = 0; p < px.size(); p += 4) {
        px[p] = static_cast<std::uint8_t>(40 + 60 * i);
        px[p + 1] = 120;
        px[p + 2] = 200;
        px[p + 3] = 255;
      }
      frames_.push_back(*capture::Frame::adopt(d.width(), d.height(), d.width() * 4, std::move(px)));
    }
  }

  capture::DisplayRect Bounds(int display) override {
    std::lock_guard lock(mu_);
    return display >= 0 && display < static_cast<int>(displays_.size()) ? displays_[display] : capture::DisplayRect{};
  }
  base::Result<capture::Frame> Capture(int display) override {
    ++captures;
    std::lock_guard lock(mu_);
    if (failing_ > 0 || failing_ < 0) {
      if (failing_ > 0) --failing_;
      return base::fail("sahte ekran yanit vermedi");
    }
    if (display < 0 || display >= static_cast<int>(frames_.size())) return base::fail("gecersiz ekran");
    return frames_[display];
  }
  int NumDisplays() override {
    std::lock_guard lock(mu_);
    return static_cast<int>(displays_.size());
  }

  // The next n captures fail; -1: every one from now on.
  void fail(int n) {
    std::lock_guard lock(mu_);
    failing_ = n;
  }
  std::atomic<int> captures{0};

 private:
  std::mutex mu_;
  std::vector<capture::DisplayRect> displays_;
  std::vector<capture::Frame> frames_;
  int failing_ = 0;
};

struct screenLink {
  std::shared_ptr<fakeScreen> screen;
  linked l;
};

screenLink linkWith(std::vector<capture::DisplayRect> displays, int maxSessions = 0,
                    std::optional<std::set<std::string>> features = std::nullopt) {
  screenLink s;
  s.screen = std::make_shared<fakeScreen>(std::move(displays));
  Options o = screenOptions();
  o.timings.OnScreenManager = [screen = s.screen, maxSessions](screen::screenManager& m) {
    m.sources = [screen] { return screen; };
    m.maxSessions = maxSessions;
  };
  s.l = linkScreens(std::move(o), std::move(features));
  return s;
}

TEST(ScreenSessions, LegacyPicturesAreScaledNumberedAndEndAtTheClose) {
  auto s = linkWith({{0, 0, 2880, 1800}, {2880, 0, 4320, 900}});
  ASSERT_TRUE(s.l.conn);
  screenPeer p(*s.l.conn);
  p.open("big", {{"mode", "mjpeg"}, {"fps", 20}, {"quality", 60}, {"max_width", 1600}});
  p.open("small", {{"mode", "h264"}, {"fps", 20}, {"display", 1}, {"max_width", 1600}});
  ASSERT_TRUE(p.awaitFrames("big", 3));
  ASSERT_TRUE(p.awaitFrames("small", 2));
  EXPECT_TRUE(screensActive(*s.l.agent, 2));
  // The read loop answers pings while the streams run.
  ASSERT_TRUE(s.l.conn->sendJSON(json::object{{"type", "screen_ping"}, {"t", 77}}));
  ASSERT_TRUE(p.until([&] { return !p.pongs.empty(); }));
  EXPECT_EQ(p.pongs.front(), 77);

  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = p.frames["big"][i];
    EXPECT_EQ(f.Seq, i + 1);
    EXPECT_EQ(f.Codec, "mjpeg");
    EXPECT_EQ(f.Width, 1600);
    EXPECT_EQ(f.Height, 1000);
    EXPECT_EQ(f.ScreenW, 2880);
    EXPECT_EQ(f.ScreenH, 1800);
    EXPECT_EQ(jpegSize(f.Data), (std::pair{1600, 1000}));
  }
  // A mode asking for H.264 gets JPEG; a display narrower than the width is sent as it is.
  const auto& small = p.frames["small"].front();
  EXPECT_EQ(small.Codec, "mjpeg");
  EXPECT_EQ(small.Seq, 1u);
  EXPECT_EQ(jpegSize(small.Data), (std::pair{1440, 900}));
  EXPECT_EQ(small.ScreenW, 1440);

  p.close("big");
  p.close("small");
  EXPECT_TRUE(screensActive(*s.l.agent, 0));
  p.drain(150ms);
  const auto before = p.frames["big"].size() + p.frames["small"].size();
  p.drain(400ms);
  EXPECT_EQ(p.frames["big"].size() + p.frames["small"].size(), before);
  EXPECT_TRUE(p.errors.empty());
}

TEST(ScreenSessions, TileRequestsWithoutDisplaysOrWithoutTheFeature) {
  {
    auto s = linkWith({});
    ASSERT_TRUE(s.l.conn);
    screenPeer p(*s.l.conn);
    p.open("t", {{"mode", "screen2"}});
    ASSERT_TRUE(p.until([&] { return !p.errors["t"].empty(); }));
    EXPECT_EQ(p.errors["t"].front(), screen::noCaptureText);
    EXPECT_EQ(s.l.agent->agent().LastStatus().ScreenActive, 0);
  }
  {
    auto s = linkWith({{0, 0, 640, 480}});
    ASSERT_TRUE(s.l.conn);
    screenPeer p(*s.l.conn);
    p.open("t", {{"mode", "screen2"}});
    ASSERT_TRUE(p.until([&] { return !p.errors["t"].empty(); }));
    EXPECT_EQ(p.errors["t"].front(), screen::tileStreamMissingText);
    EXPECT_TRUE(screensActive(*s.l.agent, 0));
  }
  {
    auto s = linkWith({{0, 0, 640, 480}}, 0, std::set<std::string>{"flow_control", "screen_info", "screen_ping"});
    ASSERT_TRUE(s.l.conn);
    screenPeer p(*s.l.conn);
    p.open("t", {{"mode", "screen2"}, {"fps", 25}});
    ASSERT_TRUE(p.awaitFrames("t", 1));
    EXPECT_EQ(p.frames["t"].front().Codec, "mjpeg");
    EXPECT_TRUE(p.errors.empty());
  }
}

TEST(ScreenSessions, AnOpenOfAnOpenIdReplacesItAndTheLimitCountsOnlyNewIds) {
  auto s = linkWith({{0, 0, 320, 200}}, 2);
  ASSERT_TRUE(s.l.conn);
  screenPeer p(*s.l.conn);
  p.open("a", {{"fps", 20}});
  p.open("b", {{"fps", 20}});
  ASSERT_TRUE(p.awaitFrames("a", 2));
  ASSERT_TRUE(p.awaitFrames("b", 1));
  p.open("c", {{"fps", 20}});
  ASSERT_TRUE(p.until([&] { return !p.errors["c"].empty(); }));
  EXPECT_EQ(p.errors["c"].front(), screen::sessionLimitText);
  EXPECT_TRUE(p.frames["c"].empty());

  // At the limit, "a" again is a replacement: its new stream counts from 1.
  p.open("a", {{"fps", 20}, {"max_width", 100}});
  ASSERT_TRUE(p.until([&] {
    const auto& fa = p.frames["a"];
    return !fa.empty() && fa.back().Width == 100;
  }));
  const auto& fa = p.frames["a"];
  const auto firstNew = std::find_if(fa.begin(), fa.end(), [](const auto& f) { return f.Width == 100; });
  EXPECT_EQ(firstNew->Seq, 1u);
  EXPECT_TRUE(p.errors["a"].empty());
  // The replaced stream's end leaves the new one counted.
  p.drain(300ms);
  EXPECT_EQ(s.l.agent->agent().LastStatus().ScreenActive, 2);
  EXPECT_TRUE(std::all_of(fa.end() - 2, fa.end(), [](const auto& f) { return f.Width == 100; }));
}

TEST(ScreenSessions, FailingCapturesReportOnceRecoverAndGiveUpAfterTheLimit) {
  auto s = linkWith({{0, 0, 320, 200}});
  ASSERT_TRUE(s.l.conn);
  screenPeer p(*s.l.conn);
  // Three cycles fail (each tries twice), then captures work again.
  s.screen->fail(6);
  p.open("r", {{"fps", 30}});
  ASSERT_TRUE(p.awaitFrames("r", 2));
  ASSERT_EQ(p.statuses["r"].size(), 2u);
  EXPECT_EQ(p.statuses["r"][0].State, "degraded");
  EXPECT_EQ(p.statuses["r"][0].Detail, "capture_retry");
  EXPECT_EQ(p.statuses["r"][1].State, "degraded");
  EXPECT_EQ(p.statuses["r"][1].Detail, "");
  // Failed captures use no number.
  EXPECT_EQ(p.frames["r"].front().Seq, 1u);

  s.screen->fail(-1);
  ASSERT_TRUE(p.until([&] { return !p.errors["r"].empty(); }, 5s));
  EXPECT_EQ(p.errors["r"].front(), i18n::T("scr.err.capture_gave_up", "sahte ekran yanit vermedi"));
  EXPECT_EQ(p.statuses["r"].size(), 3u);
  EXPECT_TRUE(screensActive(*s.l.agent, 0));
}

TEST(ScreenSessions, TheLinksEndTakesEveryStreamAndItsThread) {
  auto s = linkWith({{0, 0, 320, 200}});
  ASSERT_TRUE(s.l.conn);
  screenPeer p(*s.l.conn);
  for (const char* id : {"x", "y", "z"}) p.open(id, {{"fps", 30}});
  ASSERT_TRUE(p.until([&] { return p.frames["x"].size() + p.frames["y"].size() + p.frames["z"].size() >= 6; }));
  EXPECT_EQ(screenThreads(), 3u);
  ASSERT_TRUE(s.l.conn->drop());
  auto again = s.l.srv->awaitConnection(std::chrono::milliseconds(15000));
  ASSERT_TRUE(again);
  EXPECT_TRUE(screensActive(*s.l.agent, 0));
  EXPECT_TRUE(noScreenThreadWithin(5s)) << screenThreads() << " left";
  const auto captures = s.screen->captures.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.screen->captures.load(), captures);
}

}  // namespace
}  // namespace agent::testing
