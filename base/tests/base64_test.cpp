#include "base/base64.hpp"

#include <random>

#include <gtest/gtest.h>

namespace base {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encodeBase64(asBytes(in)), want) << in;
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    auto back = decodeBase64Strict(encodeBase64(data));
    ASSERT_TRUE(back) << n << ": " << back.error().text();
    EXPECT_EQ(*back, data) << n;
  }
}

struct DecodeCase {
  std::string_view in;
  std::string_view want;  // decoded bytes, or the error text when `fails`
  bool fails = false;
};

template <std::size_t N>
void expectDecodes(Result<Bytes> (*decoder)(std::string_view), const DecodeCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto got = decoder(c.in);
    if (c.fails) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.want) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, bytesOf(c.want)) << c.in;
    }
  }
}

TEST(Base64, DecodesLikeGoStdEncoding) {
  const DecodeCase cases[] = {
      {"", ""},
      {"\n\r", ""},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zg=\n=", "f"},
      {"Zg==\n", "f"},
      {"Zh==", "f"},  // non-zero trailing bits are tolerated unless strict
      {"Zm9=", "fo"},
      {"Zg", "illegal base64 data at input byte 0", true},
      {"Zm9vYg", "illegal base64 data at input byte 4", true},
      {"Zg=", "illegal base64 data at input byte 3", true},
      {"=", "illegal base64 data at input byte 0", true},
      {"Z===", "illegal base64 data at input byte 1", true},
      {"Zm9v!", "illegal base64 data at input byte 4", true},
      {"Zm9v YmFy", "illegal base64 data at input byte 4", true},
      {"Zg==Zg==", "illegal base64 data at input byte 4", true},
      {"Zg== ", "illegal base64 data at input byte 4", true},
      {"Zm9vYmFy-_", "illegal base64 data at input byte 8", true},
  };
  expectDecodes(decodeBase64, cases);
}

TEST(Base64, StrictRefusesNonZeroTrailingBits) {
  const DecodeCase cases[] = {
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zh==", "illegal base64 data at input byte 2", true},
      {"Zm9=", "illegal base64 data at input byte 3", true},
  };
  expectDecodes(decodeBase64Strict, cases);
}

TEST(Base64, AppendKeepsWhatIsThere) {
  std::string out = "x:";
  appendBase64(out, asBytes("foob"));
  EXPECT_EQ(out, "x:Zm9vYg==");
}

}  // namespace
}  // namespace base
