// Reaching a local X server before XCB takes over: display names taken apart
// and the cookie picked from an authority file (made with xauth, as the
// desktop session makes it).
#include "x_socket.hpp"

#include <gtest/gtest.h>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace capture {
namespace {

TEST(ParseDisplayName, LocalDisplaysOnly) {
  struct Case {
    const char* name;
    int number, screen;  // -1: refused
  };
  const Case cases[] = {
      {":0", 0, 0},
      {":12", 12, 0},
      {":3.1", 3, 1},
      {"unix:7", 7, 0},
      {"unix:7.2", 7, 2},
      {"", -1, 0},
      {":", -1, 0},
      {":x", -1, 0},
      {":1.", -1, 0},
      {":1.y", -1, 0},
      {":-1", -1, 0},
      {"host:0", -1, 0},
      {"localhost:10.0", -1, 0},
      {"/tmp/launch-x/org.x:0", -1, 0},
      {"[::1]:0", -1, 0},
      {":99999999999", -1, 0},
  };
  for (const auto& c : cases) {
    auto got = parseDisplayName(c.name);
    if (c.number < 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->number, c.number) << c.name;
    EXPECT_EQ(got->screen, c.screen) << c.name;
  }
}

TEST(FindCookie, TheEntryOfThisHostAndDisplay) {
  auto dir = fixtures::TempDir::create("quarno-xauth-test");
  ASSERT_TRUE(dir.has_value());
  const auto file = (*dir / "Xauthority").string();
  auto made =
      fixtures::runShell("xauth -q -f '" + file + "' add :5 MIT-MAGIC-COOKIE-1 00112233445566778899aabbccddeeff && " +
                         "xauth -q -f '" + file + "' add :7 MIT-MAGIC-COOKIE-1 ffeeddccbbaa99887766554433221100 && " +
                         "xauth -q -f '" + file + "' add otherhost/unix:8 MIT-MAGIC-COOKIE-1 0102");
  if (made.exit != 0) GTEST_SKIP() << "xauth: " << made.output;

  auto seven = findCookie(file, 7);
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->name, "MIT-MAGIC-COOKIE-1");
  ASSERT_EQ(seven->data.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(seven->data[0]), 0xFF);
  ASSERT_TRUE(findCookie(file, 5).has_value());
  EXPECT_EQ(static_cast<unsigned char>(findCookie(file, 5)->data[0]), 0x00);
  EXPECT_FALSE(findCookie(file, 8).has_value()) << "another host's entry";
  EXPECT_FALSE(findCookie(file, 9).has_value());
  EXPECT_FALSE(findCookie((*dir / "missing").string(), 7).has_value());
  EXPECT_FALSE(findCookie("", 7).has_value());
}

}  // namespace
}  // namespace capture
