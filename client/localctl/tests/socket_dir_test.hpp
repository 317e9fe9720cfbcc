#pragma once
// The fixture of the socket tests: a private folder for the sockets, peers
// started in it, and Timings shrunk so that a deadline costs a moment.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctl_peer.hpp"
#include "fixtures/temp_dir.hpp"
#include "localctl/timings.hpp"

namespace localctl::testing {

using namespace std::chrono_literals;

inline constexpr Timings kShortTimings{.connect = 1000ms, .exchange = 300ms, .slowExchange = 1200ms};

class SocketDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fixtures::TempDir::create("localctl");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_.emplace(std::move(*dir));
  }

  std::string path(std::string_view name) const { return (*dir_ / name).string(); }

  std::unique_ptr<CtlPeer> startPeer(const std::string& at, PeerScript script) {
    auto peer = CtlPeer::start(at, std::move(script));
    EXPECT_TRUE(peer) << peer.error().text();
    return peer ? std::move(*peer) : nullptr;
  }

  std::optional<fixtures::TempDir> dir_;
};

}  // namespace localctl::testing
