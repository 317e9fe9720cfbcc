// The legacy stream's parts on their own: the retry schedule, the clamps of
// an open, the scaler, the JPEG encoder and the bridge from a session's
// thread to the link's loop.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <future>
#include <thread>

#include "base/context_asio.hpp"
#include "screen/capture_retry.hpp"
#include "screen/jpeg_encoder.hpp"
#include "screen/open_params.hpp"
#include "screen/scale_down.hpp"
#include "screen/session_thread.hpp"

namespace agent::screen {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

TEST(CaptureRetry, WaitsDoubleToTheCeilingAndGiveUpAfterTheLimit) {
  captureRetry r({250ms, 4s, 30s});
  const auto t0 = clock::now();
  const std::vector<base::Duration> want = {250ms, 500ms, 1s, 2s, 4s, 4s, 4s};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto o = r.Fail(t0 + std::chrono::seconds(i));
    EXPECT_FALSE(o.giveUp) << i;
    EXPECT_EQ(o.delay, want[i]) << i;
  }
  EXPECT_FALSE(r.Fail(t0 + 30s).giveUp);  // exactly the limit still retries
  EXPECT_TRUE(r.Fail(t0 + 30s + 1ms).giveUp);
  EXPECT_TRUE(r.Succeed());
  EXPECT_FALSE(r.Succeed());
  // A new run starts from the first wait and its own first failure.
  const auto again = r.Fail(t0 + 100s);
  EXPECT_EQ(again.delay, 250ms);
  EXPECT_FALSE(r.Fail(t0 + 129s).giveUp);
}

TEST(OpenParams, ClampsAsTheStreamsNeedThem) {
  struct row {
    const char* name;
    std::int64_t fps, quality, maxWidth, display;
    int displays;
    bool highFPS;
    openParams want;
  };
  const row rows[] = {
      {"zeros take the defaults", 0, 0, 0, 0, 1, false, {12, 55, 1600, 0}},
      {"in range kept", 30, 100, 800, 1, 2, false, {30, 100, 800, 1}},
      {"45 without the high rate", 45, 1, 1, 0, 1, false, {12, 1, 1, 0}},
      {"45 with it", 45, 70, 1920, 0, 1, true, {45, 70, 1920, 0}},
      {"61 even with it", 61, 101, -1, -1, 1, true, {12, 55, 1600, 0}},
      {"display 3 of two", 5, -5, 1600, 3, 2, false, {5, 55, 1600, 0}},
      {"no displays", 1, 50, 100, 0, 0, false, {1, 50, 100, 0}},
      {"huge values", INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, 32, true, {12, 55, 1 << 30, 0}},
  };
  for (const auto& r : rows) {
    protocol::ScreenOpen m;
    m.FPS = r.fps;
    m.Quality = r.quality;
    m.MaxWidth = r.maxWidth;
    m.Display = r.display;
    const auto got = clampOpen(m, r.displays, r.highFPS);
    EXPECT_EQ(got.fps, r.want.fps) << r.name;
    EXPECT_EQ(got.quality, r.want.quality) << r.name;
    EXPECT_EQ(got.maxWidth, r.want.maxWidth) << r.name;
    EXPECT_EQ(got.display, r.want.display) << r.name;
  }
}

capture::Frame filled(int w, int h, const std::function<std::array<std::uint8_t, 3>(int, int)>& colour, int pad = 0) {
  const int stride = w * 4 + pad;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h), 0xee);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto c = colour(x, y);
      auto* p =
          px.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x) * 4;
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  return *capture::Frame::adopt(w, h, stride, std::move(px));
}

TEST(ScaleDown, SizesFollowTheWidthAndNeverVanish) {
  const auto grey = [](int, int) { return std::array<std::uint8_t, 3>{90, 90, 90}; };
  struct row {
    int w, h, maxWidth, wantW, wantH;
  };
  const row rows[] = {{2880, 1800, 1600, 1600, 1000}, {1440, 900, 1600, 1440, 900}, {1920, 1080, 1920, 1920, 1080},
                      {1920, 1080, 1, 1, 1},          {3, 1000, 2, 2, 666},         {1000, 1, 10, 10, 1}};
  for (const auto& r : rows) {
    const auto f = filled(r.w, r.h, grey);
    const auto s = scaleDown(f, r.maxWidth);
    EXPECT_EQ(s.width(), r.wantW) << r.w << "x" << r.h << " to " << r.maxWidth;
    EXPECT_EQ(s.height(), r.wantH) << r.w << "x" << r.h << " to " << r.maxWidth;
    if (r.maxWidth >= r.w) {
      EXPECT_EQ(s.pixels().data(), f.pixels().data()) << "an unscaled frame is not copied";
    }
  }
}

TEST(ScaleDown, KeepsColoursAndInterpolatesBetweenNeighbours) {
  // Padded rows of the source must not bleed in; flat colour stays exact; a
  // ramp stays a ramp.
  const auto flat = scaleDown(filled(
                                  400, 300,
                                  [](int, int) {
                                    return std::array<std::uint8_t, 3>{10, 200, 77};
                                  },
                                  12),
                              123);
  for (int y = 0; y < flat.height(); ++y) {
    for (int x = 0; x < flat.width(); ++x) {
      const auto* p = flat.row(y).data() + x * 4;
      ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{10, 200, 77, 255}));
    }
  }
  const auto ramp = scaleDown(filled(1024, 64,
                                     [](int x, int) {
                                       const auto v = static_cast<std::uint8_t>(x / 4);
                                       return std::array<std::uint8_t, 3>{v, v, v};
                                     }),
                              256);
  for (int x = 0; x < ramp.width(); ++x) {
    const int v = ramp.row(8)[static_cast<std::size_t>(x) * 4];
    EXPECT_NEAR(v, x, 1) << x;
  }
}

TEST(JpegEncoder, PicturesDecodeToTheirSizeAndLookLikeTheFrame) {
  const auto f = filled(
      640, 360,
      [](int x, int y) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 255 / 639),
                                           static_cast<std::uint8_t>(y * 255 / 359),
                                           static_cast<std::uint8_t>((x + y) / 4)};
      },
      8);
  jpegEncoder enc;
  for (int round = 0; round < 2; ++round) {  // the kept buffer serves a second picture
    auto jpeg = enc.encode(f, 70);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    ASSERT_GT(jpeg->size(), 100u);
    EXPECT_EQ((*jpeg)[0], 0xff);
    EXPECT_EQ((*jpeg)[1], 0xd8);
    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(d, jpeg->data(), jpeg->size(), &w, &h, &sub, &cs), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    EXPECT_EQ(sub, TJSAMP_420);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), out.data(), w, w * 4, h, TJPF_RGBX, 0), 0);
    tjDestroy(d);
    double se = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const double diff = double(out[static_cast<std::size_t>(y * w + x) * 4 + c]) - f.row(y)[x * 4 + c];
          se += diff * diff;
        }
      }
    }
    const double psnr = 10 * std::log10(255.0 * 255.0 / (se / (w * h * 3)));
    EXPECT_GT(psnr, 35.0);
  }
}

TEST(SessionThread, TheBridgeRefusesTheLinksOwnThreadAndCarriesResultsFromOthers) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const boost::asio::any_io_executor ex = io.get_executor();

  std::promise<base::Result<void>> onLoop;
  boost::asio::post(io, [&] {
    onLoop.set_value(awaitOnLink(ex, base::Context::background(), []() -> boost::asio::awaitable<base::Result<void>> {
      co_return base::Result<void>{};
    }));
  });
  auto refused = onLoop.get_future().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), ioThreadRefusal);

  auto ok = awaitOnLink(ex, base::Context::background(),
                        []() -> boost::asio::awaitable<base::Result<void>> { co_return base::fail("gonderilemedi"); });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "gonderilemedi");

  // A send that does not end gives way to the session's end.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto [held, release] = base::withCancel(base::Context::background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto never = awaitOnLink(ex, ctx, [held = held]() -> boost::asio::awaitable<base::Result<void>> {
    co_await base::waitDone(held);
    co_return base::fail("bitmedi");
  });
  canceller.join();
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(base::errCanceled)) << never.error().text();
  release();
  work.reset();
  loop.join();
}

TEST(SessionThread, SleepsEndAtTheDeadlineOrAtOnceWhenCancelled) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  EXPECT_TRUE(sleepUntil(ctx, clock::now() + 5ms));
  std::atomic<bool> ran{false};
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  startSessionThread(nullptr, [&, ctx = ctx, done] {
    ran = !sleepUntil(ctx, clock::now() + 1h);
    done->set_value();
  });
  cancel();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(sleepUntil(ctx, clock::now() + 1h));
}

}  // namespace
}  // namespace agent::screen
