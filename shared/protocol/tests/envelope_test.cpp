#include "protocol/envelope.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/time.hpp"

namespace {

// Shaped like the link's "pong": the type first, then a point in time.
struct TestPong {
  protocol::MessageType Type;
  base::Time TS;
};
QN_JSON(TestPong, (Type, "type"), (TS, "ts"))

struct TestNoTypeFirst {
  std::string ID;
  protocol::MessageType Type;
};
QN_JSON(TestNoTypeFirst, (ID, "id"), (Type, "type"))

}  // namespace

TEST(PeekType, ReadsTheType) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"ping"})", "ping"},
           {R"({"a":1,"b":{"type":"x"},"type":"ping"})", "ping"},
           {R"({"TYPE":"hello_ack"})", "hello_ack"},
           {R"( {"type" : "a\u003cb"} )", "a<b"},
           {R"({"type":"exact","Type":"variant"})", "exact"},
           {R"({"Type":"variant","type":"exact"})", "exact"},
           {R"({"Type":"one","TYPE":"two"})", "two"},
           {R"({"type":"old","type":"new"})", "new"},
           {R"({"list":[1,2,{"type":3}],"type":"ok"})", "ok"},
       }) {
    auto got = protocol::PeekType(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(PeekType, MissingOrEmptyTypeIsNoType) {
  for (const std::string& in : std::vector<std::string>{"{}", R"({"type":""})", R"({"type":null})", "null",
                                                        R"({"other":"x"})", R"({"type":"a","type":null})",
                                                        R"({"Type":"variant","type":null})"}) {
    auto got = protocol::PeekType(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(got.error().is(protocol::errNoType)) << in;
    EXPECT_EQ(got.error().text(), "zarfta type alani yok");
  }
}

TEST(PeekType, UndecodableMessagesAreWrapped) {
  for (const std::string& in : std::vector<std::string>{"[]", R"([{"type":"ping"}])", R"({"type":5})", R"({"type":true})", R"({"type":{}})",
                         R"("ping")", "12", "not json", R"({"type":"ping")", R"({"type":"ping"} x)", "",
                         "{\"type\":\"\xff\"}", std::string(20000, '[')}) {
    auto got = protocol::PeekType(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(got.error().text().starts_with("zarf cozulemedi: ")) << got.error().text();
    EXPECT_FALSE(got.error().is(protocol::errNoType));
  }
}

TEST(Marshal, FastPathAndTypeMismatch) {
  TestPong pong{"pong", base::Time::nowUTC()};
  auto ok = protocol::Marshal(pong, "pong");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->starts_with(R"({"type":"pong","ts":")")) << *ok;
  EXPECT_TRUE(protocol::typePrefixMatches(*ok, "pong"));

  auto bad = protocol::Marshal(pong, "ping");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(type alani "ping" olmali, "pong" bulundu)");
}

TEST(Marshal, EmptyTypeCannotBeSerialised) {
  auto got = protocol::Marshal(TestPong{}, "pong");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "pong mesaji serilestirilemedi: zarfta type alani yok");
  EXPECT_TRUE(got.error().is(protocol::errNoType));
}

TEST(Marshal, TypesThatNeedEscapingTakeTheFullCheck) {
  for (const std::string& type : std::vector<std::string>{"a<b", "x&y", "ğ", "q>"}) {
    TestPong rec{type, {}};
    auto got = protocol::Marshal(rec, type);
    ASSERT_TRUE(got) << type << ": " << got.error().text();
    EXPECT_FALSE(protocol::typePrefixMatches(*got, type));
  }
  // The type need not be the first key for the full check to accept it.
  auto got = protocol::Marshal(TestNoTypeFirst{"1", "hello"}, "hello");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"id":"1","type":"hello"})");
}

TEST(TypePrefixMatches, Table) {
  struct Case {
    std::string enc, want;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"pong","ts":1})", "pong", true},
           {R"({"type":"pong"})", "pong", true},
           {R"({"type":"pong")", "pong", false},        // nothing after the closing quote
           {R"({"type":"pongs"})", "pong", false},      // longer name that begins with want
           {R"({"type":"pon"})", "pong", false},
           {R"({ "type":"pong"})", "pong", false},
           {R"({"id":1,"type":"pong"})", "pong", false},
           {R"({"type":"pong"})", "", false},
           {R"({"type":"a\u003cb"})", "a<b", false},
           {R"({"type":"pong"x)", "pong", false},
       }) {
    EXPECT_EQ(protocol::typePrefixMatches(c.enc, c.want), c.match) << c.enc << " / " << c.want;
  }
}
