// The stand-in's screen viewer: tile updates painted onto a canvas per layer
// (JPEG, PNG and solid rectangles, parts held until the last), legacy frames
// decoded, and what it refuses counted.
#include "service/screen_viewer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.hpp"
#include "protocol/screen2_wire.hpp"
#include "screen_pictures.hpp"

namespace {

using protocol::Screen2Rect;
using screentest::crop;
using screentest::pattern;
using service::Message;
using service::Picture;
using service::ScreenViewer;

constexpr std::uint64_t kStream = 7;

// Every channel within `tolerance` of the reference (JPEG is lossy).
void expectNear(const Picture& got, const Picture& want, int tolerance, const char* what) {
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  int worst = 0;
  for (std::size_t i = 0; i < got.rgb.size(); ++i) worst = std::max(worst, std::abs(got.rgb[i] - want.rgb[i]));
  EXPECT_LE(worst, tolerance) << what;
}

base::Bytes jpegOf(const Picture& p) { return *service::encodeJPEG(p, 95); }
base::Bytes pngOf(const Picture& p) { return *service::encodePNG(p); }

Screen2Rect rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t enc,
                 base::Bytes payload) {
  return {.X = x, .Y = y, .W = w, .H = h, .Enc = enc, .Payload = std::move(payload)};
}

Message binary(const base::Bytes& b) { return {.binary = true, .data = std::string(b.begin(), b.end()), .type = {}}; }

// One update of layer `layer` in as many parts as the budget makes.
std::vector<Message> update(std::uint32_t seq, std::uint8_t layer, std::uint16_t w, std::uint16_t h,
                            const std::vector<Screen2Rect>& rects, std::int64_t budget = 0,
                            std::uint64_t stream = kStream) {
  auto parts = protocol::PackScreen2Layer(stream, seq, true, layer, w, h, rects, budget);
  EXPECT_TRUE(parts) << (parts ? "" : parts.error().text());
  std::vector<Message> out;
  for (const auto& p : *parts) out.push_back(binary(p));
  return out;
}

TEST(ScreenViewer, PaintsJPEGPNGAndSolidRectanglesOntoTheLayersCanvas) {
  ScreenViewer v("s1", kStream);
  const Picture photo = pattern(32, 16);
  const Picture icon = pattern(8, 8, 40);
  for (const auto& m : update(1, 0, 64, 48,
                              {rect(0, 0, 32, 16, protocol::Screen2JPEG, jpegOf(photo)),
                               rect(40, 8, 8, 8, protocol::Screen2PNG, pngOf(icon)),
                               rect(0, 40, 64, 8, protocol::Screen2Solid, {10, 200, 30, 0xFF})}))
    ASSERT_TRUE(v.feed(m));
  auto c = v.canvas(0);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->width, 64);
  ASSERT_EQ(c->height, 48);
  expectNear(crop(*c, 0, 0, 32, 16), photo, 12, "jpeg");
  EXPECT_EQ(crop(*c, 40, 8, 8, 8), icon);
  EXPECT_EQ(crop(*c, 0, 40, 64, 8), Picture::filled(64, 8, 10, 200, 30));
  EXPECT_EQ(crop(*c, 48, 16, 16, 24), Picture::filled(16, 24, 0, 0, 0)) << "untouched pixels stay black";
  EXPECT_FALSE(v.canvas(1));

  // A later update paints over the earlier picture; a new size starts a new canvas.
  for (const auto& m : update(2, 0, 64, 48, {rect(0, 0, 8, 8, protocol::Screen2Solid, {1, 2, 3, 0xFF})})) v.feed(m);
  c = v.canvas(0);
  EXPECT_EQ(crop(*c, 0, 0, 8, 8), Picture::filled(8, 8, 1, 2, 3));
  EXPECT_EQ(crop(*c, 40, 8, 8, 8), icon);
  for (const auto& m : update(3, 0, 16, 16, {rect(8, 8, 8, 8, protocol::Screen2Solid, {9, 9, 9, 0xFF})})) v.feed(m);
  c = v.canvas(0);
  ASSERT_EQ(c->width, 16);
  EXPECT_EQ(crop(*c, 0, 0, 8, 8), Picture::filled(8, 8, 0, 0, 0));
  EXPECT_EQ(v.counts().updates, 3u);
  EXPECT_EQ(v.counts().parts, 3u);
}

TEST(ScreenViewer, AnUpdateInPartsShowsOnlyOnceItsLastPartCame) {
  ScreenViewer v("s1", kStream);
  std::vector<Screen2Rect> rects;
  for (std::uint16_t i = 0; i < 4; ++i)
    rects.push_back(rect(static_cast<std::uint16_t>(i * 8), 0, 8, 8, protocol::Screen2PNG, pngOf(pattern(8, 8, i))));
  // Each part holds one rectangle.
  auto parts =
      update(5, 2, 32, 8, rects, static_cast<std::int64_t>(protocol::Screen2HeadSize + rects[0].wireSize() + 1));
  ASSERT_EQ(parts.size(), 4u);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) v.feed(parts[i]);
  EXPECT_FALSE(v.canvas(2)) << "nothing painted before the last part";
  v.feed(parts.back());
  auto c = v.canvas(2);
  ASSERT_TRUE(c);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(crop(*c, i * 8, 0, 8, 8), pattern(8, 8, i)) << i;
  EXPECT_EQ(v.counts().updates, 1u);

  // A part of another sequence in the middle belongs to no update in progress.
  auto next =
      update(6, 2, 32, 8, rects, static_cast<std::int64_t>(protocol::Screen2HeadSize + rects[0].wireSize() + 1));
  auto stray = update(9, 2, 32, 8, {rects[0]}, 0);
  v.feed(next[0]);
  // The stray single-part update is first and last at once: it replaces the one in progress.
  v.feed(stray[0]);
  for (std::size_t i = 1; i < next.size(); ++i) v.feed(next[i]);
  const auto n = v.counts();
  EXPECT_EQ(n.updates, 2u);
  EXPECT_EQ(n.droppedParts, 3u);
}

TEST(ScreenViewer, RefusesAndCountsWhatItCannotPaint) {
  const auto solid = rect(60, 0, 4, 4, protocol::Screen2Solid, {255, 0, 0, 0xFF});
  // The rectangle at 60..63 lies one pixel outside a canvas 63 wide.
  const auto outside = screentest::outsideMessage(kStream, 0, 63, 64, solid);

  struct Case {
    const char* name;
    std::vector<Message> messages;
    service::ScreenViewerCounts want;
    bool painted;
  } cases[] = {
      {"rectangle outside the canvas", {binary(outside)}, {.parts = 1, .refusedOutside = 1}, false},
      {"JPEG that does not decode",
       update(1, 0, 64, 64, {rect(0, 0, 8, 8, protocol::Screen2JPEG, {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3}), solid}),
       {.parts = 1, .updates = 1, .refusedPayload = 1},
       true},
      {"PNG cut short",
       [] {
         auto png = pngOf(pattern(8, 8));
         png.resize(png.size() / 2);
         return update(1, 0, 64, 64,
                       {rect(0, 0, 8, 8, protocol::Screen2PNG, png), rect(60, 0, 4, 4, 3, {255, 0, 0, 255})});
       }(),
       {.parts = 1, .updates = 1, .refusedPayload = 1},
       true},
      {"PNG of another size than its rectangle",
       update(1, 0, 64, 64, {rect(0, 0, 8, 8, protocol::Screen2PNG, pngOf(pattern(9, 8))), solid}),
       {.parts = 1, .updates = 1, .refusedPayload = 1},
       true},
      {"canvas wider than the viewer holds",
       update(1, 0, service::kPictureMaxSide + 1, 64, {solid}),
       {.parts = 1, .refusedMessage = 1},
       false},
      {"message cut short",
       {binary(base::Bytes(outside.begin(), outside.end() - 2))},
       {.parts = 1, .refusedMessage = 1},
       false},
      {"a refused part ends its update",
       [&] {
         auto parts =
             update(4, 0, 64, 64, {solid, solid}, static_cast<std::int64_t>(protocol::Screen2HeadSize + 17 + 1));
         auto bad = outside;
         bad[13] = protocol::Screen2FlagKey;  // a middle part of layer 0
         return std::vector<Message>{parts[0], binary(bad), parts[1]};
       }(),
       {.parts = 3, .refusedOutside = 1, .droppedParts = 1},
       false},
  };
  for (auto& c : cases) {
    ScreenViewer v("s1", kStream);
    for (const auto& m : c.messages) EXPECT_TRUE(v.feed(m)) << c.name;
    EXPECT_EQ(v.counts(), c.want) << c.name;
    auto canvas = v.canvas(0);
    ASSERT_EQ(canvas.has_value(), c.painted) << c.name;
    if (canvas) {
      EXPECT_EQ(crop(*canvas, 60, 0, 4, 4), Picture::filled(4, 4, 255, 0, 0)) << c.name;
    }
  }
}

std::string frameText(const std::string& session, const base::Bytes& data, std::int64_t w, std::int64_t h,
                      std::string codec = "mjpeg") {
  return *base::json::encode(screentest::frameOf(session, data, w, h, std::move(codec)));
}

Message text(std::string data, std::string type) {
  return {.binary = false, .data = std::move(data), .type = std::move(type)};
}

TEST(ScreenViewer, DecodesLegacyFramesAndTakesOnlyItsOwnSession) {
  ScreenViewer v("s1", kStream);
  const Picture shot = pattern(48, 32);
  const auto jpeg = jpegOf(shot);
  ASSERT_TRUE(v.feed(text(frameText("s1", jpeg, 48, 32), "screen_frame")));
  auto f = v.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, *service::decodeJPEG(jpeg)) << "the picture is the JPEG as decoded";
  expectNear(*f, shot, 12, "frame");
  auto head = v.lastFrameHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->ScreenW, 96);
  EXPECT_TRUE(head->Data.empty());

  // Not taken: another session's frame, a tile message of another stream, other types.
  EXPECT_FALSE(v.feed(text(frameText("s2", jpeg, 48, 32), "screen_frame")));
  EXPECT_FALSE(v.feed(update(1, 0, 8, 8, {rect(0, 0, 8, 8, 3, {1, 1, 1, 255})}, 0, kStream + 1)[0]));
  EXPECT_FALSE(v.feed(text(R"({"type":"pong","session_id":"s1"})", "pong")));

  ASSERT_TRUE(v.feed(text(R"({"type":"screen_info","session_id":"s1","displays":2,"display":1})", "screen_info")));
  ASSERT_TRUE(v.feed(text(R"({"type":"screen_error","session_id":"s1","message":"olmadi"})", "screen_error")));
  EXPECT_EQ(v.info()->Displays, 2);
  EXPECT_EQ(v.error()->Message, "olmadi");

  // Refused: a size other than the JPEG's, an H.264 fragment, data that is no JPEG, broken JSON.
  ASSERT_TRUE(v.feed(text(frameText("s1", jpeg, 47, 32), "screen_frame")));
  ASSERT_TRUE(v.feed(text(frameText("s1", {0, 0, 0, 1, 0x67}, 0, 0, "h264"), "screen_frame")));
  ASSERT_TRUE(v.feed(text(frameText("s1", {1, 2, 3}, 48, 32), "screen_frame")));
  ASSERT_TRUE(v.feed(text(R"({"type":"screen_frame","session_id":"s1","data":"%%%"})", "screen_frame")));
  const auto n = v.counts();
  EXPECT_EQ(n.frames, 1u);
  EXPECT_EQ(n.refusedPayload, 3u);
  EXPECT_EQ(n.refusedMessage, 1u);
  EXPECT_EQ(*v.frame(), *f) << "a refused frame leaves the picture as it was";
}

}  // namespace
