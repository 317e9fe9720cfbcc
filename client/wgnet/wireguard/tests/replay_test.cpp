#include "replay.hpp"

#include <gtest/gtest.h>

namespace {

using wireguard::ReplayWindow;
constexpr std::uint64_t kLimit = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

TEST(ReplayWindow, AcceptsEachCounterOnceInsideTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0, kLimit));
  EXPECT_FALSE(w.accept(0, kLimit)) << "repeat";
  const std::uint64_t top = 10'000;
  EXPECT_TRUE(w.accept(top, kLimit));
  EXPECT_GE(ReplayWindow::kWindow, 2000u);
  EXPECT_TRUE(w.accept(top - (ReplayWindow::kWindow - 1), kLimit)) << "oldest counter still inside";
  EXPECT_FALSE(w.accept(top - ReplayWindow::kWindow, kLimit)) << "first counter outside";
  EXPECT_FALSE(w.accept(top - (ReplayWindow::kWindow - 1), kLimit)) << "repeat at the edge";
  EXPECT_TRUE(w.accept(top - 1, kLimit)) << "late but unseen";
  EXPECT_FALSE(w.accept(kLimit, kLimit)) << "at the reject limit";
}

TEST(ReplayWindow, AJumpForwardForgetsWhatLeftTheWindow) {
  ReplayWindow w;
  for (std::uint64_t c = 0; c < 200; ++c) ASSERT_TRUE(w.accept(c, kLimit));
  // A jump of exactly one ring's worth must not leave stale bits in the slots it reuses.
  const std::uint64_t far = 199 + ReplayWindow::kWords * 64;
  EXPECT_TRUE(w.accept(far, kLimit));
  for (std::uint64_t c = far - 100; c < far; ++c) EXPECT_TRUE(w.accept(c, kLimit)) << c;
  EXPECT_FALSE(w.accept(150, kLimit));
}

}  // namespace
