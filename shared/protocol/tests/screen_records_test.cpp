// The screen's control messages: raw bytes against field order and omitted
// fields, what the service sends, and the range checks of received records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "protocol/screen.hpp"
#include "record_json_util.hpp"

namespace {

using recordtest::decoded;
using recordtest::encoded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(ScreenRecords, FrameLeavesOutZeroSizesAndTimesButNeverItsCoreFields) {
  protocol::ScreenFrame frame{.Type = "screen_frame",
                              .SessionID = "s",
                              .Data = {},
                              .Width = 0,
                              .Height = 0,
                              .Seq = 0,
                              .ScreenW = 0,
                              .ScreenH = 0,
                              .Codec = "",
                              .CaptureMs = 0,
                              .EncodeMs = 0};
  EXPECT_EQ(encoded(frame), R"({"type":"screen_frame","session_id":"s","data":"","width":0,"height":0,"seq":0,)"
                            R"("codec":""})");
  frame = {.Type = "screen_frame",
           .SessionID = "s",
           .Data = {0xFF, 0xD8, 0xFF},
           .Width = 1600,
           .Height = 1000,
           .Seq = 18446744073709551615ULL,
           .ScreenW = 2880,
           .ScreenH = 1800,
           .Codec = "mjpeg",
           .CaptureMs = 4,
           .EncodeMs = 11};
  EXPECT_EQ(encoded(frame), R"({"type":"screen_frame","session_id":"s","data":"/9j/","width":1600,"height":1000,)"
                            R"("seq":18446744073709551615,"screen_w":2880,"screen_h":1800,"codec":"mjpeg",)"
                            R"("capture_ms":4,"encode_ms":11})");
}

TEST(ScreenRecords, InfoAndVideo) {
  EXPECT_EQ(encoded(protocol::ScreenInfo{.Type = "screen_info", .SessionID = "s", .Displays = 2, .Display = 0}),
            R"({"type":"screen_info","session_id":"s","displays":2,"display":0})");
  auto video = decoded<protocol::Screen2Video>(R"({"type":"screen2_video","session_id":"s","MODE":"auto"})");
  EXPECT_EQ(video.Mode, "auto");
}

TEST(ScreenRecords, SettingsAlwaysCarryTheDisplay) {
  protocol::Screen2Settings s{
      .Type = "screen2_settings", .SessionID = "s", .FPS = 0, .Quality = 0, .MaxWidth = 0, .Display = 0};
  EXPECT_EQ(encoded(s), R"({"type":"screen2_settings","session_id":"s","display":0})");
  s = {.Type = "screen2_settings", .SessionID = "s", .FPS = 30, .Quality = 70, .MaxWidth = 1280, .Display = 1};
  EXPECT_EQ(encoded(s),
            R"({"type":"screen2_settings","session_id":"s","fps":30,"quality":70,"max_width":1280,"display":1})");
  // A message without the key means display 0.
  auto got = decoded<protocol::Screen2Settings>(R"({"type":"screen2_settings","session_id":"s","fps":-9})");
  EXPECT_EQ(got.Display, 0);
  EXPECT_EQ(got.FPS, -9);
}

TEST(ScreenRecords, LayersKeyframeAndFeedbackFromTheService) {
  protocol::Screen2Layers layers{.Type = "screen2_layers", .SessionID = "s", .Layers = {}, .Key = false};
  EXPECT_EQ(encoded(layers), R"({"type":"screen2_layers","session_id":"s","layers":[]})");
  layers = decoded<protocol::Screen2Layers>(
      R"({"type":"screen2_layers","session_id":"s","key":true,"layers":[{"id":3,"max_width":320},{"id":0}]})");
  EXPECT_TRUE(layers.Key);
  ASSERT_EQ(layers.Layers.size(), 2u);
  EXPECT_EQ(layers.Layers[0].ID, 3);
  EXPECT_EQ(layers.Layers[0].MaxWidth, 320);
  EXPECT_EQ(encoded(layers), R"({"type":"screen2_layers","session_id":"s",)"
                             R"("layers":[{"id":3,"max_width":320},{"id":0}],"key":true})");

  EXPECT_EQ(decoded<protocol::Screen2Keyframe>(R"({"type":"screen2_keyframe","session_id":"k"})").SessionID, "k");

  auto fb =
      decoded<protocol::Screen2Feedback>(R"({"type":"screen2_feedback","session_id":"s","window_ms":2000,)"
                                         R"("layers":[{"id":-1,"fps":29.5,"skipped":3,"Queue_MS":40,"viewers":2}]})");
  EXPECT_EQ(fb.WindowMs, 2000);
  ASSERT_EQ(fb.Layers.size(), 1u);
  EXPECT_EQ(fb.Layers[0].ID, -1);
  EXPECT_EQ(fb.Layers[0].FPS, 29.5);
  EXPECT_EQ(fb.Layers[0].QueueMs, 40);
  EXPECT_EQ(encoded(fb), R"({"type":"screen2_feedback","session_id":"s","window_ms":2000,)"
                         R"("layers":[{"id":-1,"fps":29.5,"skipped":3,"queue_ms":40,"viewers":2}]})");
}

TEST(ScreenRecords, StatsInTheirFieldOrder) {
  protocol::Screen2Stats st;
  st.Type = "screen2_stats";
  st.SessionID = "s";
  const std::string core =
      R"({"type":"screen2_stats","session_id":"s","window_ms":0,"fps":0,"capture_fps":0,"target_fps":0,)"
      R"("max_fps":0,"quality":0,"merged":0,"idle":0,"kbps":0,"method":"","src_w":0,"src_h":0,"w":0,"h":0,)"
      R"("capture":{"avg":0,"p95":0,"n":0},"scale":{"avg":0,"p95":0,"n":0},"diff":{"avg":0,"p95":0,"n":0},)"
      R"("encode":{"avg":0,"p95":0,"n":0},"pack":{"avg":0,"p95":0,"n":0},"write":{"avg":0,"p95":0,"n":0})";
  EXPECT_EQ(encoded(st), core + "}");

  st.Layers = {{.ID = 0, .Quality = 60, .SpecQuality = 0, .TargetFPS = 30},
               {.ID = 1, .Quality = 40, .SpecQuality = 50, .TargetFPS = 15}};
  st.Mode = "video";
  st.VideoKbps = 2500;
  st.VideoBitrate = 3'000'000;
  st.Backend = "x264";
  EXPECT_EQ(encoded(st), core + R"(,"layers":[{"id":0,"quality":60,"target_fps":30},)"
                                R"({"id":1,"quality":40,"spec_quality":50,"target_fps":15}],)"
                                R"("mode":"video","video_kbps":2500,"video_bitrate":3000000,"backend":"x264"})");
}

TEST(ScreenRecords, InfoValidity) {
  const struct {
    std::int64_t displays, display;
    bool valid;
  } cases[] = {
      {1, 0, true}, {32, 31, true}, {0, 0, false}, {33, 0, false}, {2, 2, false}, {2, -1, false}, {-1, -1, false},
  };
  for (const auto& c : cases) {
    const protocol::ScreenInfo info{
        .Type = "screen_info", .SessionID = "s", .Displays = c.displays, .Display = c.display};
    EXPECT_EQ(info.Valid(), c.valid) << c.displays << " " << c.display;
  }
}

TEST(ScreenRecords, FeedbackValidity) {
  const protocol::Screen2FeedbackLayer good{.ID = 0, .FPS = 29.5, .Skipped = 1, .QueueMs = 20, .Viewers = 1};
  auto with = [&](auto change) {
    protocol::Screen2Feedback fb{.Type = "screen2_feedback", .SessionID = "s", .WindowMs = 1000, .Layers = {good}};
    change(fb, fb.Layers[0]);
    return fb;
  };
  using FB = protocol::Screen2Feedback;
  using L = protocol::Screen2FeedbackLayer;
  const struct {
    std::string name;
    FB fb;
    bool valid;
  } cases[] = {
      {"good", with([](FB&, L&) {}), true},
      {"no layers", with([](FB& f, L&) { f.Layers.clear(); }), true},
      {"window 0", with([](FB& f, L&) { f.WindowMs = 0; }), true},
      {"window 60000", with([](FB& f, L&) { f.WindowMs = 60'000; }), true},
      {"window 60001", with([](FB& f, L&) { f.WindowMs = 60'001; }), false},
      {"window -1", with([](FB& f, L&) { f.WindowMs = -1; }), false},
      {"four layers", with([](FB& f, L&) {
         f.Layers = {{.ID = -1}, {.ID = 0}, {.ID = 1}, {.ID = 3}};
       }),
       true},
      {"five layers", with([](FB& f, L&) {
         f.Layers = {{.ID = -1}, {.ID = 0}, {.ID = 1}, {.ID = 2}, {.ID = 3}};
       }),
       false},
      {"repeated id", with([](FB& f, L&) {
         f.Layers = {{.ID = 1}, {.ID = 2}, {.ID = 1}};
       }),
       false},
      {"id -2", with([](FB&, L& l) { l.ID = -2; }), false},
      {"id 4", with([](FB&, L& l) { l.ID = 4; }), false},
      {"fps NaN", with([](FB&, L& l) { l.FPS = kNaN; }), false},
      {"fps -0.1", with([](FB&, L& l) { l.FPS = -0.1; }), false},
      {"fps 999.99", with([](FB&, L& l) { l.FPS = 999.99; }), true},
      {"fps 1000", with([](FB&, L& l) { l.FPS = 1000; }), false},
      {"fps infinite", with([](FB&, L& l) { l.FPS = INFINITY; }), false},
      {"skipped 1000000", with([](FB&, L& l) { l.Skipped = 1'000'000; }), true},
      {"skipped 1000001", with([](FB&, L& l) { l.Skipped = 1'000'001; }), false},
      {"skipped -1", with([](FB&, L& l) { l.Skipped = -1; }), false},
      {"queue 60001", with([](FB&, L& l) { l.QueueMs = 60'001; }), false},
      {"queue -1", with([](FB&, L& l) { l.QueueMs = -1; }), false},
      {"viewers 1000", with([](FB&, L& l) { l.Viewers = 1000; }), true},
      {"viewers 1001", with([](FB&, L& l) { l.Viewers = 1001; }), false},
      {"viewers -1", with([](FB&, L& l) { l.Viewers = -1; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fb.Valid(), c.valid) << c.name;
}

TEST(ScreenRecords, StatsValidity) {
  using S = protocol::Screen2Stats;
  auto with = [](auto change) {
    S st;
    st.WindowMs = 1000;
    st.FPS = 30;
    st.Quality = 70;
    st.Method = "x11shm";
    st.Layers = {{.ID = 0, .Quality = 70, .SpecQuality = 80, .TargetFPS = 30}};
    change(st);
    return st;
  };
  const struct {
    std::string name;
    S st;
    bool valid;
  } cases[] = {
      {"good", with([](S&) {}), true},
      {"merged and idle are free", with([](S& s) {
         s.Merged = -5;
         s.Idle = -7;
       }),
       true},
      // Below a minute, where feedback allows a full one.
      {"window 59999", with([](S& s) { s.WindowMs = 59'999; }), true},
      {"window 60000", with([](S& s) { s.WindowMs = 60'000; }), false},
      {"window -1", with([](S& s) { s.WindowMs = -1; }), false},
      {"five layers", with([](S& s) { s.Layers.resize(5); }), false},
      {"layer id -1", with([](S& s) { s.Layers[0].ID = -1; }), true},
      {"layer id 4", with([](S& s) { s.Layers[0].ID = 4; }), false},
      {"layer quality 101", with([](S& s) { s.Layers[0].Quality = 101; }), false},
      {"layer spec quality -1", with([](S& s) { s.Layers[0].SpecQuality = -1; }), false},
      {"layer target 1001", with([](S& s) { s.Layers[0].TargetFPS = 1001; }), false},
      {"fps NaN", with([](S& s) { s.FPS = kNaN; }), false},
      {"capture fps -1", with([](S& s) { s.CaptureFPS = -1; }), false},
      {"kbps 1e9", with([](S& s) { s.Kbps = 1e9; }), false},
      {"kbps just below 1e9", with([](S& s) { s.Kbps = 999'999'999.5; }), true},
      {"target fps 1001", with([](S& s) { s.TargetFPS = 1001; }), false},
      {"max fps -1", with([](S& s) { s.MaxFPS = -1; }), false},
      {"quality 101", with([](S& s) { s.Quality = 101; }), false},
      {"method 32 bytes", with([](S& s) { s.Method = std::string(32, 'm'); }), true},
      {"method 33 bytes", with([](S& s) { s.Method = std::string(33, 'm'); }), false},
      {"mode 8 bytes", with([](S& s) { s.Mode = std::string(8, 'v'); }), true},
      {"mode 9 bytes", with([](S& s) { s.Mode = std::string(9, 'v'); }), false},
      {"backend 33 bytes", with([](S& s) { s.Backend = std::string(33, 'b'); }), false},
      {"video kbps -1", with([](S& s) { s.VideoKbps = -1; }), false},
      {"video bitrate -1", with([](S& s) { s.VideoBitrate = -1; }), false},
      {"src w -1", with([](S& s) { s.SrcW = -1; }), false},
      {"h -1", with([](S& s) { s.H = -1; }), false},
      {"capture avg NaN", with([](S& s) { s.Capture.Avg = kNaN; }), false},
      {"write p95 1e9", with([](S& s) { s.Write.P95 = 1e9; }), false},
      {"diff n -1", with([](S& s) { s.Diff.N = -1; }), false},
      {"scale avg -0.5", with([](S& s) { s.Scale.Avg = -0.5; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.st.Valid(), c.valid) << c.name;
}
