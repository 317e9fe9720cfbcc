#include "base/scope.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace base {
namespace {

TEST(ScopeExit, RunsOnEveryWayOutUnlessDismissed) {
  std::vector<int> order;
  {
    ScopeExit first([&] { order.push_back(1); });
    auto second = defer([&] { order.push_back(2); });
    auto skipped = defer([&] { order.push_back(3); });
    skipped.dismiss();
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1})) << "like Go's defer: last in, first out";

  int ran = 0;
  try {
    auto guard = defer([&] { ++ran; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, 1);

  auto make = [&] { return defer([&] { ++ran; }); };
  {
    auto moved = make();
    auto again = std::move(moved);
  }
  EXPECT_EQ(ran, 2) << "a moved-from guard does not run";
}

}  // namespace
}  // namespace base
