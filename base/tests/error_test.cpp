#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/sprintf.hpp"

namespace {

using base::Error;
using base::errorf;

TEST(Error, NamedIdentitySurvivesWrapping) {
  const Error short_ = Error::named("short frame");
  const Error other = Error::named("short frame");
  EXPECT_TRUE(short_.is(short_));
  EXPECT_FALSE(short_.is(other)) << "identity is not the text";
  EXPECT_FALSE(Error("short frame").is(short_));
  EXPECT_FALSE(short_.is(Error("short frame"))) << "an error without identity matches nothing";

  const Error wrapped = short_.wrap("decode").wrap("read");
  EXPECT_EQ(wrapped.text(), "read: decode: short frame");
  EXPECT_TRUE(wrapped.is(short_));
  EXPECT_FALSE(wrapped.is(other));
}

TEST(Errorf, TwoLevelsOfPercentWKeepTheCause) {
  const Error root = Error::named("too short");
  const Error level1 = errorf("%w: %d bytes", root, 3);
  const Error level2 = errorf("decode %q: %w", "frame", level1);

  EXPECT_EQ(level1.text(), "too short: 3 bytes");
  EXPECT_EQ(level2.text(), R"(decode "frame": too short: 3 bytes)");
  ASSERT_NE(level2.cause(), nullptr);
  EXPECT_EQ(level2.cause()->text(), level1.text());
  EXPECT_TRUE(level1.is(root));
  EXPECT_TRUE(level2.is(root));
  EXPECT_FALSE(level2.is(Error::named("too short")));
}

TEST(Errorf, CauseOnlyFromPercentW) {
  const Error root = Error::named("root");
  const Error viaV = errorf("ctx: %v", root);
  EXPECT_EQ(viaV.text(), "ctx: root");
  EXPECT_EQ(viaV.cause(), nullptr);
  EXPECT_FALSE(viaV.is(root));

  const Error plain = errorf("no args");
  EXPECT_EQ(plain.text(), "no args");
  EXPECT_EQ(plain.cause(), nullptr);
}

TEST(Errorf, PercentWOnOtherValuesAndIndexes) {
  const Error root = Error::named("root");
  // A %w without an error argument prints Go's marker and wraps nothing.
  const Error notAnError = errorf("%w", 5);
  EXPECT_EQ(notAnError.text(), "%!w(int=5)");
  EXPECT_EQ(notAnError.cause(), nullptr);

  // The first %w that names an error becomes the cause.
  const Error second = errorf("%w then %w", "x", root);
  EXPECT_EQ(second.text(), "%!w(string=x) then root");
  EXPECT_TRUE(second.is(root));

  const Error indexed = errorf("%[2]s: %[1]w", root, "ctx");
  EXPECT_EQ(indexed.text(), "ctx: root");
  EXPECT_TRUE(indexed.is(root));

  const Error missing = errorf("%w");
  EXPECT_EQ(missing.text(), "%!w(MISSING)");
  EXPECT_EQ(missing.cause(), nullptr);

  EXPECT_EQ(errorf("%#w", root).text(), R"(&%!w(errors.errorString=errors.errorString{s:"root"}))");
}

TEST(Errorf, WrappingAResultError) {
  const Error root = Error::named("gone");
  const base::Result<int> r = base::fail(root.wrap("lookup"));
  ASSERT_FALSE(r.has_value());
  const Error e = errorf("load %s: %w", "cfg", r.error());
  EXPECT_EQ(e.text(), "load cfg: lookup: gone");
  EXPECT_TRUE(e.is(root));
}

}  // namespace
