// The tile and video messages: bytes against buffers built by hand, the
// limits in their order, the packer's splitting and the decoders' refusals.
#include "protocol/screen2_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using protocol::Screen2Rect;

namespace {

// Appends `v` big-endian in `n` bytes.
void put(base::Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Screen2Rect solid(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
  return {.X = x, .Y = y, .W = w, .H = h, .Enc = protocol::Screen2Solid, .Payload = {10, 20, 30, 0xFF}};
}

Screen2Rect jpeg(std::size_t payload) {
  return {.X = 0, .Y = 0, .W = 64, .H = 64, .Enc = protocol::Screen2JPEG, .Payload = base::Bytes(payload, 0xAB)};
}

protocol::VideoMessage videoOf(std::uint8_t type, std::uint64_t stream, std::uint32_t seq, bool key) {
  protocol::VideoMessage m;
  m.StreamID = stream;
  m.Seq = seq;
  m.Key = key;
  m.Type = type;
  return m;
}

std::uint8_t flagsOf(const base::Bytes& message) { return message.at(13); }
std::uint32_t seqOf(const base::Bytes& message) {
  return std::uint32_t{message.at(9)} << 24 | std::uint32_t{message.at(10)} << 16 | std::uint32_t{message.at(11)} << 8 |
         message.at(12);
}

}  // namespace

TEST(Screen2Wire, EncodeWritesTheLayoutByteForByte) {
  const protocol::Screen2Message m{
      .StreamID = 0x0102030405060708ULL,
      .Seq = 0x0A0B0C0D,
      .Key = true,
      .First = true,
      .Layer = 2,
      .Width = 1920,
      .Height = 1080,
      .Rects = {solid(16, 32, 64, 64),
                {.X = 0x0102, .Y = 0x0304, .W = 8, .H = 8, .Enc = protocol::Screen2PNG, .Payload = {0x89, 0x50}}},
  };
  base::Bytes want{6, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, 0x16, 1, 0x07, 0x80, 0x04, 0x38, 0, 2};
  // The solid rectangle, then the PNG one.
  for (std::uint8_t b : {0, 16, 0, 32, 0, 64, 0, 64, 3, 0, 0, 0, 4, 10, 20, 30, 0xFF}) want.push_back(b);
  for (std::uint8_t b : {1, 2, 3, 4, 0, 8, 0, 8, 2, 0, 0, 0, 2, 0x89, 0x50}) want.push_back(b);
  auto got = m.Encode();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
}

TEST(Screen2Wire, EncodeSetsFlagsButNeverTheLastBit) {
  const struct {
    bool key, first;
    std::uint8_t layer, flags;
  } cases[] = {
      {false, false, 0, 0x00}, {true, false, 0, 0x02},  {false, true, 0, 0x04},
      {true, true, 3, 0x1E},   {false, false, 1, 0x08}, {false, false, 7, 0x18},  // only two layer bits
  };
  for (const auto& c : cases) {
    const protocol::Screen2Message m{.StreamID = 9,
                                     .Seq = 1,
                                     .Key = c.key,
                                     .First = c.first,
                                     .Layer = c.layer,
                                     .Width = 2,
                                     .Height = 3,
                                     .Rects = {}};
    auto got = m.Encode();
    ASSERT_TRUE(got);
    // An empty update is 21 bytes: the header, version 1, the canvas and a count of 0.
    const base::Bytes want{6, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, c.flags, 1, 0, 2, 0, 3, 0, 0};
    EXPECT_EQ(*got, want) << int(c.layer);
  }
}

TEST(Screen2Wire, RectangleChecksInOrder) {
  const base::Bytes mib(protocol::Screen2MaxPayload, 1);
  base::Bytes overMib = mib;
  overMib.push_back(1);
  const struct {
    Screen2Rect rect;
    const base::Error* is;  // nullptr: valid
    std::string text;
  } cases[] = {
      // Touching the right and bottom edges exactly is inside; one pixel more is not.
      {solid(1856, 1016, 64, 64), nullptr, ""},
      {solid(1857, 1016, 64, 64), &protocol::errScreen2OutOfBounds,
       "screen2: dikdortgen ekran disinda: 1857,1016 64x64 / 1920x1080"},
      {solid(1856, 1017, 64, 64), &protocol::errScreen2OutOfBounds,
       "screen2: dikdortgen ekran disinda: 1856,1017 64x64 / 1920x1080"},
      // In 16 bits 65535 + 2 would wrap to 1 and pass.
      {solid(65535, 0, 2, 1), &protocol::errScreen2OutOfBounds,
       "screen2: dikdortgen ekran disinda: 65535,0 2x1 / 1920x1080"},
      {solid(0, 0, 0, 5), &protocol::errScreen2OutOfBounds, "screen2: dikdortgen ekran disinda: bos dikdortgen"},
      {{.X = 0, .Y = 0, .W = 5, .H = 0, .Enc = 0, .Payload = {}},
       &protocol::errScreen2OutOfBounds,
       "screen2: dikdortgen ekran disinda: bos dikdortgen"},
      // Outside comes before the payload's size, the size before the encoding.
      {{.X = 1900, .Y = 0, .W = 64, .H = 1, .Enc = 9, .Payload = overMib},
       &protocol::errScreen2OutOfBounds,
       "screen2: dikdortgen ekran disinda: 1900,0 64x1 / 1920x1080"},
      {{.X = 0, .Y = 0, .W = 1, .H = 1, .Enc = 9, .Payload = overMib},
       &protocol::errScreen2TooLarge,
       "screen2: boyut siniri asildi: yuk 1048577 bayt"},
      {{.X = 0, .Y = 0, .W = 1, .H = 1, .Enc = 1, .Payload = mib}, nullptr, ""},
      {{.X = 0, .Y = 0, .W = 1, .H = 1, .Enc = 1, .Payload = {}},
       &protocol::errScreen2BadPayload,
       "screen2: gecersiz kodlama/yuk: bos yuk"},
      {{.X = 0, .Y = 0, .W = 1, .H = 1, .Enc = 2, .Payload = {}},
       &protocol::errScreen2BadPayload,
       "screen2: gecersiz kodlama/yuk: bos yuk"},
      {{.X = 0, .Y = 0, .W = 1, .H = 1, .Enc = 3, .Payload = {1, 2, 3}},
       &protocol::errScreen2BadPayload,
       "screen2: gecersiz kodlama/yuk: duz renk yuku 4 bayt olmali"},
      {{.X = 0, .Y = 0, .W = 1, .H = 1, .Enc = 3, .Payload = {1, 2, 3, 4, 5}},
       &protocol::errScreen2BadPayload,
       "screen2: gecersiz kodlama/yuk: duz renk yuku 4 bayt olmali"},
      {{.X = 0, .Y = 0, .W = 1, .H = 1, .Enc = 0, .Payload = {1, 2, 3, 4}},
       &protocol::errScreen2BadPayload,
       "screen2: gecersiz kodlama/yuk: bilinmeyen kodlama 0"},
      {{.X = 0, .Y = 0, .W = 1, .H = 1, .Enc = 4, .Payload = {1}},
       &protocol::errScreen2BadPayload,
       "screen2: gecersiz kodlama/yuk: bilinmeyen kodlama 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = c.rect.validate(1920, 1080);
    if (c.is == nullptr) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*c.is));
    EXPECT_EQ(got.error().text(), c.text);
    // The whole message fails with the same error.
    const protocol::Screen2Message m{.StreamID = 1,
                                     .Seq = 1,
                                     .Key = false,
                                     .First = true,
                                     .Layer = 0,
                                     .Width = 1920,
                                     .Height = 1080,
                                     .Rects = {solid(0, 0, 1, 1), c.rect}};
    auto whole = m.Encode();
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text(), c.text);
  }
}

TEST(Screen2Wire, MessageLimits) {
  auto encode = [](std::uint16_t w, std::uint16_t h, std::vector<Screen2Rect> rects) {
    return protocol::Screen2Message{.StreamID = 1,
                                    .Seq = 1,
                                    .Key = false,
                                    .First = true,
                                    .Layer = 0,
                                    .Width = w,
                                    .Height = h,
                                    .Rects = std::move(rects)}
        .Encode();
  };
  const std::vector<Screen2Rect> one{solid(0, 0, 1, 1)};
  for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}}) {
    auto got = encode(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), one);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(protocol::errScreen2OutOfBounds));
    EXPECT_EQ(got.error().text(), "screen2: dikdortgen ekran disinda: tuval boyutu 0");
  }

  const std::vector<Screen2Rect> many(4096, solid(0, 0, 1, 1));
  auto fits = encode(64, 64, many);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 21u + 4096u * 17u);
  EXPECT_EQ((*fits)[19], 0x10);
  EXPECT_EQ((*fits)[20], 0x00);
  auto tooMany = encode(64, 64, std::vector<Screen2Rect>(4097, solid(0, 0, 1, 1)));
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().is(protocol::errScreen2TooLarge));
  EXPECT_EQ(tooMany.error().text(), "screen2: boyut siniri asildi: 4097 dikdortgen");

  // Two payloads of 1 MiB are each allowed, together over the 2 MiB message limit.
  auto tooBig = encode(64, 64, {jpeg(protocol::Screen2MaxPayload), jpeg(protocol::Screen2MaxPayload)});
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().is(protocol::errScreen2TooLarge));
  EXPECT_EQ(tooBig.error().text(), "screen2: boyut siniri asildi: mesaj 2097199 bayt");
  // Exactly 2 MiB passes.
  auto exact = encode(64, 64, {jpeg(protocol::Screen2MaxPayload), jpeg(2 * 1048576 - 21 - 26 - 1048576)});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), protocol::Screen2MaxMessage);
}

TEST(Screen2Wire, PackSplitsByBudgetWithOneSequenceAndFirstAndLastBits) {
  // 21 + 2 · 100,013 fits in 256 KiB, a third rectangle would not.
  const std::vector<Screen2Rect> rects(5, jpeg(100'000));
  for (std::int64_t budget : {0, -5}) {
    auto parts = protocol::PackScreen2Layer(7, 42, true, 1, 64, 64, rects, budget);
    ASSERT_TRUE(parts) << parts.error().text();
    ASSERT_EQ(parts->size(), 3u);
    const std::size_t counts[] = {2, 2, 1};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& part = (*parts)[i];
      EXPECT_EQ(part.size(), 21 + counts[i] * 100'013);
      EXPECT_EQ(seqOf(part), 42u);
      const std::uint8_t want = 0x02 | 0x08 | (i == 0 ? 0x04 : 0) | (i == 2 ? 0x01 : 0);
      EXPECT_EQ(flagsOf(part), want) << i;
      auto back = protocol::DecodeScreen2Message(part);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->Message.Rects.size(), counts[i]);
    }
  }
}

TEST(Screen2Wire, PackSplitsAtTheRectangleCap) {
  const std::vector<Screen2Rect> rects(4097, solid(0, 0, 1, 1));
  auto parts = protocol::PackScreen2(3, 5, false, 16, 16, rects, 0);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].size(), 21u + 4096u * 17u);
  EXPECT_EQ((*parts)[1].size(), 21u + 17u);
  EXPECT_EQ(flagsOf((*parts)[0]), 0x04);
  EXPECT_EQ(flagsOf((*parts)[1]), 0x01);
}

TEST(Screen2Wire, PackSinglePartsAndOversizedRectangles) {
  // An empty update is one part, first and last.
  auto empty = protocol::PackScreen2(1, 1, true, 8, 8, {}, 0);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].size(), 21u);
  EXPECT_EQ(flagsOf((*empty)[0]), 0x07);

  // A payload of 1 MiB goes alone in a part of 21 + 13 + 1,048,576 bytes.
  const std::vector<Screen2Rect> mib{jpeg(protocol::Screen2MaxPayload)};
  auto big = protocol::PackScreen2Layer(1, 1, false, 3, 64, 64, mib, 0);
  ASSERT_TRUE(big) << big.error().text();
  ASSERT_EQ(big->size(), 1u);
  EXPECT_EQ((*big)[0].size(), 1'048'610u);
  EXPECT_EQ(flagsOf((*big)[0]), 0x1D);
  auto over = protocol::PackScreen2(1, 1, false, 64, 64, std::vector<Screen2Rect>{jpeg(1'048'577)}, 0);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(protocol::errScreen2TooLarge));

  // A rectangle beyond the budget travels alone, between its neighbours.
  const std::vector<Screen2Rect> mixed{solid(0, 0, 1, 1), jpeg(200), solid(1, 1, 1, 1)};
  auto parts = protocol::PackScreen2(1, 1, false, 64, 64, mixed, 100);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[1].size(), 21u + 213u);
}

TEST(Screen2Wire, PackFailsWholeOnAnErrorInALaterPart) {
  std::vector<Screen2Rect> rects(6, solid(0, 0, 1, 1));
  rects[5].Enc = 0;
  auto parts = protocol::PackScreen2(1, 1, false, 8, 8, rects, 40);
  ASSERT_FALSE(parts);
  EXPECT_TRUE(parts.error().is(protocol::errScreen2BadPayload));
}

TEST(Screen2Wire, DecodeReadsWhatThePackerWrote) {
  const std::vector<Screen2Rect> rects{
      solid(65534, 0, 1, 1), {.X = 7, .Y = 0, .W = 9, .H = 1, .Enc = protocol::Screen2PNG, .Payload = {1, 2, 3}}};
  auto parts = protocol::PackScreen2Layer(~0ULL, ~0u, true, 3, 65535, 1, rects, 0);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 1u);
  auto got = protocol::DecodeScreen2Message(parts->at(0));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Last);
  EXPECT_EQ(got->Message.StreamID, ~0ULL);
  EXPECT_EQ(got->Message.Seq, ~0u);
  EXPECT_TRUE(got->Message.Key);
  EXPECT_TRUE(got->Message.First);
  EXPECT_EQ(got->Message.Layer, 3);
  EXPECT_EQ(got->Message.Width, 65535);
  EXPECT_EQ(got->Message.Height, 1);
  EXPECT_EQ(got->Message.Rects, rects);
}

TEST(Screen2Wire, DecodeRefusesWhatNoEncoderWrites) {
  base::Bytes good{6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0x05, 1, 0, 8, 0, 8, 0, 1};
  for (std::uint8_t b : {0, 1, 0, 1, 0, 2, 0, 2, 3, 0, 0, 0, 4, 1, 2, 3, 0xFF}) good.push_back(b);
  ASSERT_TRUE(protocol::DecodeScreen2Message(good));

  auto with = [&](std::size_t at, std::uint8_t v) {
    base::Bytes b = good;
    b[at] = v;
    return b;
  };
  base::Bytes trailing = good;
  trailing.push_back(0);
  const struct {
    base::Bytes frame;
    const base::Error* is;
    std::string text;
  } cases[] = {
      {base::Bytes(good.begin(), good.begin() + 20), &protocol::errScreen2Malformed, "screen2: bozuk mesaj: 20 bayt"},
      {with(0, 9), &protocol::errScreen2Malformed, "screen2: bozuk mesaj: cerceve tipi 9"},
      {with(13, 0x20), &protocol::errScreen2Malformed, "screen2: bozuk mesaj: bayraklar 32"},
      {with(14, 2), &protocol::errScreen2Malformed, "screen2: bozuk mesaj: surum 2"},
      {with(20, 2), &protocol::errScreen2Malformed, "screen2: bozuk mesaj: dikdortgen 1 kesik"},
      {base::Bytes(good.begin(), good.end() - 1), &protocol::errScreen2Malformed,
       "screen2: bozuk mesaj: dikdortgen 0 yuku kesik"},
      {with(33, 0xFF), &protocol::errScreen2Malformed, "screen2: bozuk mesaj: dikdortgen 0 yuku kesik"},
      {trailing, &protocol::errScreen2Malformed, "screen2: bozuk mesaj: 1 bayt fazla"},
      {with(15 + 1, 0), &protocol::errScreen2OutOfBounds, "screen2: dikdortgen ekran disinda: tuval boyutu 0"},
      {with(21 + 1, 7), &protocol::errScreen2OutOfBounds, "screen2: dikdortgen ekran disinda: 7,1 2x2 / 8x8"},
      {with(21 + 8, 0), &protocol::errScreen2BadPayload, "screen2: gecersiz kodlama/yuk: bilinmeyen kodlama 0"},
  };
  for (const auto& c : cases) {
    auto got = protocol::DecodeScreen2Message(c.frame);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().is(*c.is)) << c.text;
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(VideoWire, EncodeWritesEachTypeByteForByte) {
  auto config = videoOf(protocol::VideoConfig, 0x1122334455667788ULL, 0, true);
  config.Width = 1920;
  config.Height = 1080;
  config.Codec = "avc1.64002a";
  config.Description = {1, 0x64, 0, 0x2a};
  // Timestamp and data belong to chunks and are not written.
  config.Timestamp = 99;
  config.Data = {9};
  base::Bytes want{9, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0, 0x02, 1, 0x07, 0x80, 0x04, 0x38, 11};
  for (char c : std::string("avc1.64002a")) want.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : {1, 0x64, 0, 0x2a}) want.push_back(b);
  EXPECT_EQ(config.Encode().value(), want);

  auto chunk = videoOf(protocol::VideoChunk, 5, 0x01020304, false);
  chunk.Timestamp = 0x0A0B0C0D0E0F1011ULL;
  chunk.Data = {0xDE, 0xAD};
  want = {9, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 0, 2};
  put(want, 0x0A0B0C0D0E0F1011ULL, 8);
  want.push_back(0xDE);
  want.push_back(0xAD);
  EXPECT_EQ(chunk.Encode().value(), want);

  auto stop = videoOf(protocol::VideoStop, 5, 7, false);
  stop.Data = {1};
  EXPECT_EQ(stop.Encode().value(), (base::Bytes{9, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 7, 0, 3}));

  for (const auto& m : {config, chunk, stop}) {
    auto back = protocol::DecodeVideoMessage(m.Encode().value());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Encode().value(), m.Encode().value());
  }
}

TEST(VideoWire, Limits) {
  auto config = [](std::uint16_t w, std::uint16_t h, std::size_t codec, std::size_t description) {
    auto m = videoOf(protocol::VideoConfig, 1, 0, true);
    m.Width = w;
    m.Height = h;
    m.Codec = std::string(codec, 'a');
    m.Description = base::Bytes(description, 1);
    return m;
  };
  auto chunk = [](std::size_t size) {
    auto m = videoOf(protocol::VideoChunk, 1, 1, false);
    m.Data = base::Bytes(size, 1);
    return m;
  };
  const struct {
    protocol::VideoMessage m;
    std::string text;  // empty: valid
  } cases[] = {
      {config(8192, 8192, 32, 2048), ""},
      {config(1, 1, 1, 0), ""},
      {config(0, 1080, 11, 0), "video: boyut siniri asildi: boyut 0x1080"},
      {config(1920, 0, 11, 0), "video: boyut siniri asildi: boyut 1920x0"},
      {config(8193, 1080, 11, 0), "video: boyut siniri asildi: boyut 8193x1080"},
      {config(1920, 1080, 0, 0), "video: boyut siniri asildi: codec/description"},
      {config(1920, 1080, 33, 0), "video: boyut siniri asildi: codec/description"},
      {config(1920, 1080, 11, 2049), "video: boyut siniri asildi: codec/description"},
      {chunk(921'600), ""},
      {chunk(921'601), "video: boyut siniri asildi: chunk 921601 bayt"},
      {chunk(0), "video: boyut siniri asildi: chunk 0 bayt"},
  };
  for (const auto& c : cases) {
    auto got = c.m.Encode();
    if (c.text.empty()) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().is(protocol::errVideoTooLarge));
    EXPECT_EQ(got.error().text(), c.text);
  }
  for (std::uint8_t type : {0, 4, 255}) {
    auto m = chunk(10);
    m.Type = type;
    auto got = m.Encode();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isSelf(protocol::errVideoUnknownType));
    EXPECT_EQ(got.error().text(), "video: bilinmeyen tur");
  }
}

TEST(VideoWire, DecodeRefusesWhatNoEncoderWrites) {
  const base::Bytes head{9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  auto frame = [&](std::uint8_t type, base::Bytes body) {
    base::Bytes b = head;
    b.push_back(type);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  base::Bytes flagged = frame(3, {});
  flagged[13] = 0x01;
  base::Bytes wrongKind = frame(3, {});
  wrongKind[0] = 6;
  const struct {
    base::Bytes frame;
    const base::Error* is;
    std::string text;
  } cases[] = {
      {head, &protocol::errVideoMalformed, "video: bozuk mesaj: 14 bayt"},
      {wrongKind, &protocol::errVideoMalformed, "video: bozuk mesaj: cerceve tipi 6"},
      {flagged, &protocol::errVideoMalformed, "video: bozuk mesaj: bayraklar 1"},
      {frame(1, {0, 1, 0, 1}), &protocol::errVideoMalformed, "video: bozuk mesaj: yapilandirma 4 bayt"},
      {frame(1, {0, 1, 0, 1, 3, 'a', 'b'}), &protocol::errVideoMalformed, "video: bozuk mesaj: yapilandirma 7 bayt"},
      {frame(1, {0, 1, 0, 1, 0}), &protocol::errVideoTooLarge, "video: boyut siniri asildi: codec/description"},
      {frame(2, {0, 0, 0, 0, 0, 0, 0}), &protocol::errVideoMalformed, "video: bozuk mesaj: chunk 7 bayt"},
      {frame(2, {0, 0, 0, 0, 0, 0, 0, 0}), &protocol::errVideoTooLarge, "video: boyut siniri asildi: chunk 0 bayt"},
      {frame(3, {0}), &protocol::errVideoMalformed, "video: bozuk mesaj: durdurma 1 bayt"},
      {frame(7, {}), &protocol::errVideoUnknownType, "video: bilinmeyen tur"},
  };
  for (const auto& c : cases) {
    auto got = protocol::DecodeVideoMessage(c.frame);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().is(*c.is)) << c.text;
    EXPECT_EQ(got.error().text(), c.text);
  }
  // A configuration with an empty description and a chunk of one byte read back.
  auto config = protocol::DecodeVideoMessage(frame(1, {0, 2, 0, 3, 1, 'x'}));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->Width, 2);
  EXPECT_EQ(config->Height, 3);
  EXPECT_EQ(config->Codec, "x");
  EXPECT_TRUE(config->Description.empty());
  auto one = protocol::DecodeVideoMessage(frame(2, {0, 0, 0, 0, 0, 0, 1, 0, 0x42}));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->Timestamp, 256u);
  EXPECT_EQ(one->Data, base::Bytes{0x42});
}
