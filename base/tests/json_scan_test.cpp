// Finding the end of the first JSON value while its bytes arrive in pieces.
#include "base/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base::json {
namespace {

// Feeds `text` in pieces of `step` bytes until the value ends; the bytes consumed.
std::size_t consumedInSteps(std::string_view text, std::size_t step, FirstValueScanner& s) {
  std::size_t used = 0;
  for (std::size_t at = 0; at < text.size() && !s.done(); at += step) {
    auto n = s.feed(text.substr(at, step));
    EXPECT_TRUE(n) << n.error().text();
    if (!n) return used;
    used += *n;
  }
  return used;
}

TEST(FirstValueScanner, StopsAtTheEndOfTheValueWhereverThePiecesSplitIt) {
  const std::string value = R"(  {"ok":true,"list":[1,-2.5e3,"a\"}"],"n":null} )";
  const std::string text = value + R"({"second":1})";
  for (std::size_t step = 1; step <= text.size(); ++step) {
    FirstValueScanner s;
    const std::size_t used = consumedInSteps(text, step, s);
    ASSERT_TRUE(s.done()) << "step " << step;
    // The white space after the value may or may not be taken; the next value never is.
    EXPECT_GE(used, value.size() - 1) << "step " << step;
    EXPECT_LE(used, value.size()) << "step " << step;
    EXPECT_TRUE(s.finish());
  }
}

TEST(FirstValueScanner, ANumberAtTheTopLevelEndsOnlyWithTheStream) {
  FirstValueScanner s;
  ASSERT_EQ(s.feed("123"), 3u);
  EXPECT_FALSE(s.done());
  EXPECT_TRUE(s.finish());
  EXPECT_TRUE(s.done());
}

TEST(FirstValueScanner, ErrorsCountTheirOffsetFromTheStartAndStay) {
  const struct {
    std::string_view first;
    std::string second;
    std::string error;
  } cases[] = {
      {R"({"a":)", "x}", "invalid character 'x' at offset 5 (syntax error)"},
      {R"({"a":)", "\x01", "invalid character '\\x01' at offset 5 (syntax error)"},
      {R"({"a":")", "\xff\"}", "invalid UTF-8 byte 0xff at offset 6"},
      {"[[[", std::string(600, '['), "json: exceeded max depth of 512"},
  };
  for (const auto& c : cases) {
    FirstValueScanner s;
    ASSERT_TRUE(s.feed(c.first)) << c.error;
    auto n = s.feed(c.second);
    ASSERT_FALSE(n) << c.error;
    EXPECT_EQ(n.error().text(), c.error);
    ASSERT_FALSE(s.feed("}"));
    EXPECT_FALSE(s.finish());
  }
}

TEST(FirstValueScanner, AStreamThatEndsInsideTheValueIsTruncated) {
  for (std::string_view text : {"", "  ", R"({"ok":tr)", R"(["a")"}) {
    FirstValueScanner s;
    ASSERT_TRUE(s.feed(text));
    auto end = s.finish();
    ASSERT_FALSE(end) << text;
    EXPECT_EQ(end.error().text(), "unexpected end of JSON input");
  }
}

}  // namespace
}  // namespace base::json
