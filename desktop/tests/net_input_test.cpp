// The shares page's input rules: recipients, the share form, the local
// address of a listener, and which offered share a listener's target names.
#include "net/net_input.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace desktop {
namespace {

using localctl::Grantee;

class NetInput : public ::testing::Test {
 protected:
  void SetUp() override { i18n::Set("en"); }
};

TEST_F(NetInput, RecipientsOfEveryFormSplitAtCommasSemicolonsAndSpaces) {
  const auto got = parseGrantees(" nas, group:devs;role:admin  everyone ayse@example.com,,user:bob device:pi ; ");
  const std::vector<Grantee> want{{"device", "nas"},
                                  {"group", "devs"},
                                  {"group", "role:admin"},
                                  {"group", "everyone"},
                                  {"user", "ayse@example.com"},
                                  {"user", "bob"},
                                  {"device", "pi"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseGrantees(" ,; \t").empty());
  // A prefix needs its colon: "users" is a device name, "everyone2" too.
  EXPECT_EQ(parseGrantee("users"), (Grantee{"device", "users"}));
  EXPECT_EQ(parseGrantee("everyone2"), (Grantee{"device", "everyone2"}));
}

TEST_F(NetInput, ShareFormChecksInOrderAndKeepsWholeSeconds) {
  struct Case {
    std::int64_t port;
    std::string proto, to, expires;
    std::string error;          // empty: accepted
    std::int64_t expiresSec{};  // when accepted
    std::string wantProto{};
  } cases[] = {
      {0, "icmp", "", "x", "Invalid port number (must be between 1 and 65535)"},
      {65536, "tcp", "nas", "", "Invalid port number (must be between 1 and 65535)"},
      {80, "icmp", "", "", R"(Invalid protocol "icmp" (must be tcp or udp).)"},
      {80, " UDP ", "nas", "", "", 0, "udp"},
      {80, "", "nas", "", "", 0, "tcp"},
      {80, "tcp", " ;, ", "",
       "Recipients are required: say who the share is for (e.g. ayse@example.com, group:everyone, device:nas)."},
      {80, "tcp", "nas", "59s", R"(Invalid duration "59s" (minimum 1m, e.g. 24h).)"},
      {80, "tcp", "nas", " 1m ", "", 60, "tcp"},
      {80, "tcp", "nas", "1.5m", "", 90, "tcp"},
      {80, "tcp", "nas", "90m", "", 5400, "tcp"},
      {80, "tcp", "nas", "1m30.9s", "", 90, "tcp"},
      {80, "tcp", "nas", "24h", "", 86400, "tcp"},
      {80, "tcp", "nas", "-5m", R"(Invalid duration "-5m" (minimum 1m, e.g. 24h).)"},
      {80, "tcp", "nas", "1e9h", R"(Invalid duration "1e9h" (minimum 1m, e.g. 24h).)"},
      // Beyond 64 bits of nanoseconds: refused, never wrapped into a short span.
      {80, "tcp", "nas", "9999999999h", R"(Invalid duration "9999999999h" (minimum 1m, e.g. 24h).)"},
      {80, "tcp", "nas", "2562048h", R"(Invalid duration "2562048h" (minimum 1m, e.g. 24h).)"},
      {80, "tcp", "nas", "2000000h2000000h", R"(Invalid duration "2000000h2000000h" (minimum 1m, e.g. 24h).)"},
  };
  for (const auto& c : cases) {
    auto got = buildShareSpec(c.port, c.proto, " db ", c.to, c.expires, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.port << " " << c.proto << " " << c.expires;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.expires << ": " << got.error().text();
    EXPECT_EQ(got->ExpiresSec, c.expiresSec) << c.expires;
    EXPECT_EQ(got->Proto, c.wantProto) << c.proto;
    EXPECT_EQ(got->Name, "db");
    EXPECT_EQ(got->Port, 80);
  }
  auto persistent = buildShareSpec(5432, "tcp", "", "group:everyone", "", true);
  ASSERT_TRUE(persistent);
  EXPECT_TRUE(persistent->Persist);
  EXPECT_EQ(persistent->To, (std::vector<Grantee>{{"group", "everyone"}}));
}

TEST_F(NetInput, LocalAddressComesFromThePortOrTheTarget) {
  const std::string bad = "Invalid local port (must be between 1 and 65535).";
  struct Case {
    std::string target;
    std::int64_t port;
    std::string want;  // an address, or the error text
  } cases[] = {
      {"nas:8080", 0, "127.0.0.1:8080"},
      {"db", 0, "127.0.0.1:"},
      {"db", 5432, "127.0.0.1:5432"},
      {"nas:8080", 9000, "127.0.0.1:9000"},
      {"nas:+8080", 0, "127.0.0.1:8080"},
      {"nas:0", 0, "127.0.0.1:"},
      {"nas:-1", 0, "127.0.0.1:"},
      {"nas: 80", 0, "127.0.0.1:"},
      {"nas:80x", 0, "127.0.0.1:"},
      {"a:b:80", 0, "127.0.0.1:"},  // the text after the first colon
      {":", 0, "127.0.0.1:"},
      {"db", -1, bad},
      {"db", 65536, bad},
      // A target port above the range is refused, not passed on for the agent to refuse.
      {"nas:70000", 0, bad},
      {"nas:99999999999999999999999", 0, bad},
  };
  for (const auto& c : cases) {
    auto got = accessLocalAddr(c.target, c.port);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.target << " " << c.port;
  }
}

TEST_F(NetInput, ATargetMatchesByShareOrOwnerNameAndPort) {
  const protocol::NetShareIn share{
      .ID = "s1", .Name = "db", .OwnerName = "nas", .OwnerIP = "100.64.0.2", .Port = 5432, .Proto = "tcp"};
  EXPECT_TRUE(targetMatches("db", share));
  EXPECT_TRUE(targetMatches("nas", share));
  EXPECT_TRUE(targetMatches("db:5432", share));
  EXPECT_FALSE(targetMatches("db:5433", share));
  EXPECT_FALSE(targetMatches("DB", share));
  EXPECT_FALSE(targetMatches("db:x", share));
}

}  // namespace
}  // namespace desktop
