#pragma once
// Changing content over a whole X screen, as the screen benchmark's stream
// sees it: a grid of tiles whose colours change on every frame and a
// textured picture (ramps, stripes and fine detail, like windows and text)
// moving across it. Frame 0 can be drawn alone, so that single captures see
// the same kind of picture as the stream.
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "fixtures/x_client.hpp"
#include "fixtures/xvfb.hpp"

namespace bench {

class ScreenAnimation {
 public:
  // A full-screen window of its own on `screen`, frame 0 drawn and synced.
  static base::Result<std::unique_ptr<ScreenAnimation>> start(const fixtures::Xvfb& screen, int width, int height);
  ~ScreenAnimation();

  // Draws a frame every 1/fps seconds on a thread of its own until stop().
  void run(int fps);
  void stop();
  // Frames drawn so far by run().
  std::uint64_t drawn() const { return drawn_.load(); }

 private:
  ScreenAnimation(fixtures::XClient client, int width, int height);
  void draw(std::uint64_t n);

  fixtures::XClient client_;
  int width_, height_;
  std::uint32_t window_ = 0;
  int textureW_, textureH_;
  std::vector<std::uint32_t> texture_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> drawn_{0};
  std::optional<std::thread> thread_;
};

}  // namespace bench
