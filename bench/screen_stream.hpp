#pragma once
// The legacy stream end to end: the stand-in in this process, the agent
// (quarno-agent-host) as a child on the X screen, one session asking for
// "mjpeg" pictures; what arrives is counted over a measured window, and the
// agent's CPU time over the same window.
#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/xvfb.hpp"

namespace bench {

struct StreamRequest {
  int fps = 30;
  int quality = 55;
  int maxWidth = 1600;
  int seconds = 10;
  // After the measured window, a perf profile of the agent over this many
  // seconds of the same stream (0: none), when `onMeasured` asks for it.
  int profileSeconds = 0;
  // Added to the agent's environment ("NAME=value …"), e.g. the allocator's settings; empty: none.
  std::string agentEnv{};
};

struct StreamFigures {
  std::string error{};  // the stream could not be measured
  int frames = 0;
  double seconds = 0;
  double bytes = 0;     // JPEG bytes received
  double agentCPU = 0;  // seconds
  long agentKiB = 0;    // the agent's resident set at the end of the window
  int width = 0, height = 0, screenW = 0, screenH = 0;
  double captureMs = 0, encodeMs = 0;  // the medians of what the agent reported
  double fps() const { return seconds > 0 ? frames / seconds : 0; }
  double kibPerSecond() const { return seconds > 0 ? bytes / 1024 / seconds : 0; }
  double cpuMsPerFrame() const { return frames > 0 ? agentCPU * 1000 / frames : 0; }
};

// `onMeasured` gets the figures once the window is measured and answers
// whether the agent is to be profiled.
StreamFigures measureStream(const fixtures::Xvfb& screen, const StreamRequest& req, const std::filesystem::path& dir,
                            const std::function<bool(const StreamFigures&)>& onMeasured);

}  // namespace bench
