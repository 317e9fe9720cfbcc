#include "screen_animation.hpp"

#include <chrono>

namespace bench {

namespace {

constexpr int kTilesAcross = 8;
constexpr int kTilesDown = 6;

// A colour per tile and frame that differs from its neighbours' and from the
// tile's colour on the frame before.
std::uint32_t tileColour(int i, int j, std::uint64_t n) {
  std::uint32_t v = static_cast<std::uint32_t>(i * 73856093u) ^ static_cast<std::uint32_t>(j * 19349663u) ^
                    static_cast<std::uint32_t>(n * 83492791u);
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return v & 0xffffff;
}

// Smooth ramps with stripes and a fine checker in them: some of the picture
// compresses well, some (the detail) does not, as on a desktop with text.
std::uint32_t texturePixel(int x, int y) {
  const std::uint32_t r = static_cast<std::uint32_t>(x / 4) & 0xff;
  const std::uint32_t g = static_cast<std::uint32_t>(y / 2) & 0xff;
  std::uint32_t b = static_cast<std::uint32_t>((x + y) / 6) & 0xff;
  if ((y / 12) % 3 == 0 && ((x / 3 + y) % 4 < 2)) b ^= 0xc0;  // lines of "text"
  if (((x ^ y) & 1) != 0 && (x / 64) % 2 == 0) return 0x101010 | (r << 16);
  return (r << 16) | (g << 8) | b;
}

}  // namespace

ScreenAnimation::ScreenAnimation(fixtures::XClient client, int width, int height)
    : client_(std::move(client)), width_(width), height_(height), textureW_(width / 3), textureH_(height / 3) {
  texture_.resize(static_cast<std::size_t>(textureW_) * static_cast<std::size_t>(textureH_));
  for (int y = 0; y < textureH_; ++y)
    for (int x = 0; x < textureW_; ++x) texture_[static_cast<std::size_t>(y) * textureW_ + x] = texturePixel(x, y);
}

base::Result<std::unique_ptr<ScreenAnimation>> ScreenAnimation::start(const fixtures::Xvfb& screen, int width,
                                                                      int height) {
  auto client = fixtures::XClient::connect(screen);
  if (!client) return base::fail("X client: " + client.error().text());
  std::unique_ptr<ScreenAnimation> a(new ScreenAnimation(std::move(*client), width, height));
  a->window_ = a->client_.mapWindow({.x = 0, .y = 0, .width = width, .height = height});
  a->draw(0);
  if (auto synced = a->client_.sync(); !synced) return base::fail("X client: " + synced.error().text());
  return a;
}

ScreenAnimation::~ScreenAnimation() { stop(); }

void ScreenAnimation::draw(std::uint64_t n) {
  const int tw = width_ / kTilesAcross, th = height_ / kTilesDown;
  for (int j = 0; j < kTilesDown; ++j)
    for (int i = 0; i < kTilesAcross; ++i)
      client_.fill(window_, i * tw, j * th, i == kTilesAcross - 1 ? width_ - i * tw : tw,
                   j == kTilesDown - 1 ? height_ - j * th : th, tileColour(i, j, n));
  // The picture bounces between the screen's edges, a few pixels a frame.
  const auto bounce = [](std::uint64_t step, int span) {
    if (span <= 0) return 0;
    const auto p = static_cast<int>(step % static_cast<std::uint64_t>(2 * span));
    return p < span ? p : 2 * span - p;
  };
  client_.putPicture(window_, bounce(n * 7, width_ - textureW_), bounce(n * 5, height_ - textureH_), textureW_,
                     textureH_, texture_);
}

void ScreenAnimation::run(int fps) {
  stop_ = false;
  thread_.emplace([this, fps] {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = Clock::now();
    for (std::uint64_t n = 1; !stop_; ++n) {
      draw(n);
      if (!client_.sync()) return;
      drawn_ = n;
      next += period;
      if (next < Clock::now()) next = Clock::now();  // late frames are not made up
      std::this_thread::sleep_until(next);
    }
  });
}

void ScreenAnimation::stop() {
  stop_ = true;
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

}  // namespace bench
