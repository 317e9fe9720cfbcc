// Replies as they arrive from a peer: pieces, bytes after the value, bad
// JSON, wrong types and replies too big to keep.
#include "localctl/reply_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace localctl {
namespace {

// Feeds `text` in pieces of `step` bytes; the decoder's result once it is
// complete or the text is used up.
base::Result<Response> decodeInSteps(std::string_view text, std::size_t step) {
  ReplyDecoder d;
  for (std::size_t at = 0; at < text.size(); at += step) {
    auto complete = d.feed(text.substr(at, step));
    if (!complete) return base::fail(complete.error());
    if (*complete) break;
  }
  return d.finish();
}

TEST(CtlReplyDecoder, TheReplyIsTheFirstValueWhateverFollowsIt) {
  const std::string reply = R"({"ok":true,"version":"2.0","shares":[{"id":"a"}]})";
  for (std::string_view after : {"", "\n", "garbage", R"({"ok":false})", "\x00\xff"}) {
    for (std::size_t step : {1, 3, 7, 64}) {
      auto r = decodeInSteps(reply + std::string(after), step);
      ASSERT_TRUE(r) << r.error().text() << " after " << after << " step " << step;
      EXPECT_TRUE(r->Ok);
      EXPECT_EQ(r->Version, "2.0");
      ASSERT_EQ(r->Shares.size(), 1u);
    }
  }
}

TEST(CtlReplyDecoder, FeedSaysWhenNothingMoreIsWanted) {
  ReplyDecoder d;
  EXPECT_EQ(d.feed(R"( {"ok":)"), false);
  EXPECT_EQ(d.feed(R"(true} {"second")"), true);
  EXPECT_EQ(d.feed("more"), true);
  auto r = d.finish();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Ok);
}

TEST(CtlReplyDecoder, BadRepliesFailWithoutAnything) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {R"({"ok":true)", "unexpected end of JSON input"},
      {"HTTP/1.1 400 Bad Request\r\n", "invalid character 'H' at offset 0 (syntax error)"},
      {R"({"ok" true})", "invalid character 't' at offset 6 (syntax error)"},
      {"\xef\xbb\xbf{}", "invalid UTF-8 byte 0xef at offset 0"},
      {R"({"ok":"yes"})", "json: cannot unmarshal string into Go struct field Response.ok of type bool"},
      {R"({"shares":{"id":"a"}})",
       "json: cannot unmarshal object into Go struct field Response.shares of type []ShareInfo"},
      {R"({"pid":1e400})", "json: cannot unmarshal number into Go struct field Response.pid of type int64"},
      {R"(["ok",true])", "json: cannot unmarshal array into Go value of type Response"},
      {"42", "json: cannot unmarshal number into Go value of type Response"},
      {std::string(600, '['), "json: exceeded max depth of 512"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1, 5, 4096}) {
      auto r = decodeInSteps(c.text, step);
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << "step " << step;
    }
  }
}

TEST(CtlReplyDecoder, RefusesAReplyLongerThanTheLimit) {
  const std::string head = R"({"ok":true,"error":")";
  const std::string tail = R"("})";
  const std::string fits = head + std::string(kMaxReplySize - head.size() - tail.size(), 'a') + tail;
  auto r = decodeInSteps(fits, 64 << 10);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Error.size(), kMaxReplySize - head.size() - tail.size());

  const std::string over = head + std::string(kMaxReplySize, 'a') + tail;
  ReplyDecoder d;
  std::optional<base::Error> err;
  std::size_t fed = 0;
  for (; fed < over.size() && !err; fed += 16 << 10) {
    auto complete = d.feed(std::string_view(over).substr(fed, 16 << 10));
    if (!complete) err = complete.error();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "kontrol soketi yaniti 4194304 bayttan buyuk");
  EXPECT_LE(fed, kMaxReplySize + (16 << 10));  // refused as soon as it passed the limit
  EXPECT_FALSE(d.feed(tail));                  // and for good
  EXPECT_FALSE(d.finish());
}

}  // namespace
}  // namespace localctl
