// The call table shared by the window and the test program, and the entry's
// argument rules.
#include "desktop/app_calls.hpp"

#include <gmock/gmock.h>

#include "app_support.hpp"
#include "desktop/entry.hpp"

namespace desktop::testing {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

TEST(CallDecoder, RefusesAnythingButACallObject) {
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"id":1})",
      R"({"method":7})",
      R"({"method":"X","args":{}})",
      R"({"method":"X","args":"a"})",
      R"({"method":"X"} trailing)",
  };
  for (const char* line : bad) EXPECT_FALSE(decodeCall(line)) << line;

  auto c = decodeCall(R"({"id":"a-1","method":"SharePort","args":[3000,true]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "a-1");
  EXPECT_EQ(c->method, "SharePort");
  EXPECT_EQ(c->args.size(), 2u);
  auto noArgs = decodeCall(R"({"method":"GetStatus","args":null})");
  ASSERT_TRUE(noArgs);
  EXPECT_TRUE(noArgs->args.empty());
}

TEST(CallDecoder, ChecksArgumentCountsAndTypesPerOperation) {
  struct Case {
    const char* method;
    const char* args;
    bool ok;
  };
  const Case cases[] = {
      {"SharePort", "[3000,true]", true},
      {"SharePort", "[3000]", false},
      {"SharePort", R"(["3000",true])", false},
      {"SharePort", "[3000,1]", false},
      {"SharePort", "[3000,true,1]", false},
      {"SetToken", R"(["qrn_live_x"])", true},
      {"SetToken", "[5]", false},
      {"GetStatus", "[]", true},
      {"GetStatus", "[1]", false},
      {"UpdateBehavior", "[true,false,true]", true},
      {"UpdateBehavior", "[true,false]", false},
      {"NetShareCreate", R"([{"port":22,"proto":"tcp","name":"","to":"","expires":"","persist":false}])", true},
      {"NetShareCreate", R"([{"port":"x"}])", false},
      {"NetShareCreate", "[[]]", false},
      {"SaveConfig", R"([{"server_addr":"a:1","recent_ports":"nope"}])", false},
      {"NetAccessOpen", R"(["share",-1])", true},
      {"NoSuchOperation", "[]", false},
  };
  for (const auto& c : cases) {
    const json::array args = json::parse(c.args).as_array();
    EXPECT_EQ(checkArgs(c.method, args).has_value(), c.ok) << c.method << " " << c.args;
  }
}

TEST(CallDecoder, BindsEveryOperationOfTheInterface) {
  const auto names = boundOperations();
  EXPECT_EQ(names.size(), 67u);
  for (const char* name : {"CancelDeviceLogin", "GetDeployState", "NetTunStatus", "ToggleFlyout", "UpdateBehavior"})
    EXPECT_THAT(names, ::testing::Contains(name));
}

using Invoke = AppTest;

TEST_F(Invoke, ResultsAreJSONAndFailuresAreErrors) {
  make();
  auto r = invoke(*app, "SharePort", json::parse("[0,false]").as_array());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"x("Invalid port number (must be between 1 and 65535)")x");
  r = invoke(*app, "Disconnect", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "null");
  r = invoke(*app, "GetTraffic", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"requests":0,"errors":0,"p50_ms":0,"p95_ms":0})");
  r = invoke(*app, "SetToken", json::parse("[true]").as_array());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("arguman 1"));
  EXPECT_FALSE(app->IsAuthed());
}

TEST(EntryArgs, WaitPidAndHiddenFollowTheirRules) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
    pid_t pid;
  };
  const Case cases[] = {
      {{}, false, 0},
      {{"--hidden"}, true, 0},
      {{"--qn-wait-pid"}, false, 0},
      {{"--qn-wait-pid", "abc", "--hidden"}, true, 0},
      {{"--qn-wait-pid", "--hidden"}, false, 0},  // the flag after it is consumed as its value
      {{"--qn-wait-pid", "12", "--qn-wait-pid", "0"}, false, 12},
      {{"--qn-wait-pid", "12", "--qn-wait-pid", "34"}, false, 34},
      {{"--qn-wait-pid", "-5"}, false, 0},
      {{"--qn-wait-pid", "99999999999999"}, false, 0},
      {{"--qn-apply-update", "--hidden"}, true, 0},  // the switch counts only in first place, for runEntry
  };
  for (const auto& c : cases) {
    const ParsedArgs p = parseArgs(c.args);
    EXPECT_EQ(p.hidden, c.hidden) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.waitPID, c.pid) << ::testing::PrintToString(c.args);
  }
}

TEST(EntryArgs, ApplyUpdateRefusesAWrongArgumentCount) {
  for (std::size_t n : {0u, 1u, 3u, 5u}) {
    std::vector<std::string> args(n, "/nonexistent");
    EXPECT_EQ(runApplyUpdate(args), 2) << n;
  }
}

TEST(EntryArgs, WaitingForAProcessEndsWhenItIsGoneOrAtTheLimit) {
  const auto t0 = std::chrono::steady_clock::now();
  waitPIDExit(::getpid(), 250ms);  // alive throughout
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  const auto t1 = std::chrono::steady_clock::now();
  waitPIDExit(999999999, 5s);  // no such process
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
}

}  // namespace
}  // namespace desktop::testing
