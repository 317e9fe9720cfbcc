#include "protocol/screen.hpp"

#include <algorithm>

namespace protocol {
namespace {

constexpr std::size_t kMaxLayers = 4;

bool within(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// NaN fails every comparison, so it fails here too.
bool rateBelow(double v, double limit) { return v >= 0 && v < limit; }

constexpr double kStatLimit = 1e9;

bool validStage(const Screen2StageStat& s) {
  return rateBelow(s.Avg, kStatLimit) && rateBelow(s.P95, kStatLimit) && s.N >= 0;
}

bool validStatLayer(const Screen2LayerStat& l) {
  return within(l.ID, -1, 3) && within(l.Quality, 0, 100) && within(l.SpecQuality, 0, 100) &&
         within(l.TargetFPS, 0, 1000);
}

}  // namespace

bool ScreenInfo::Valid() const { return Displays >= 1 && Displays <= 32 && Display >= 0 && Display < Displays; }

bool Screen2Feedback::Valid() const {
  if (!within(WindowMs, 0, 60'000) || Layers.size() > kMaxLayers) return false;
  for (std::size_t i = 0; i < Layers.size(); ++i) {
    const auto& l = Layers[i];
    const bool repeated = std::any_of(Layers.begin(), Layers.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const Screen2FeedbackLayer& earlier) { return earlier.ID == l.ID; });
    if (!within(l.ID, -1, 3) || repeated || !rateBelow(l.FPS, 1000) || !within(l.Skipped, 0, 1'000'000) ||
        !within(l.QueueMs, 0, 60'000) || !within(l.Viewers, 0, 1000))
      return false;
  }
  return true;
}

bool Screen2Stats::Valid() const {
  if (Layers.size() > kMaxLayers || !std::all_of(Layers.begin(), Layers.end(), validStatLayer)) return false;
  // The window is below a minute here, where feedback allows a full one.
  if (!within(WindowMs, 0, 59'999)) return false;
  if (!rateBelow(FPS, kStatLimit) || !rateBelow(CaptureFPS, kStatLimit) || !rateBelow(Kbps, kStatLimit)) return false;
  if (!within(TargetFPS, 0, 1000) || !within(MaxFPS, 0, 1000) || !within(Quality, 0, 100)) return false;
  if (Method.size() > 32 || Mode.size() > 8 || Backend.size() > 32) return false;
  if (VideoKbps < 0 || VideoBitrate < 0 || SrcW < 0 || SrcH < 0 || W < 0 || H < 0) return false;
  return validStage(Capture) && validStage(Scale) && validStage(Diff) && validStage(Encode) && validStage(Pack) &&
         validStage(Write);
}

}  // namespace protocol
