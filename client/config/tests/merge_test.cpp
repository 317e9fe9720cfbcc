#include <gmock/gmock.h>

#include <filesystem>

#include "config/merge.hpp"
#include "config_tree.hpp"

namespace {

using Strings = std::vector<std::string>;

config::Config record() {
  config::Config c;
  c.Token = "new";
  c.EnableScreen = true;
  return c;
}

TEST(MergeJSON, KeepsFileOrderAndUnknownKeysAndAppendsTheRest) {
  const std::string existing = R"({"zeta": 1e2, "token": "old",
    "alpha": {"x": [1, 2.50, {}, []], "y": "caf\u00e9"}, "other": null})";
  auto merged = config::MergeJSON(existing, record());
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->text, R"({
  "zeta": 1e2,
  "token": "new",
  "alpha": {
    "x": [
      1,
      2.50,
      {},
      []
    ],
    "y": "café"
  },
  "other": null,
  "server_addr": "tunnel.quarno.io:443",
  "enable_screen": true
})");
  EXPECT_EQ(merged->unknownKeys, (Strings{"zeta", "alpha", "other"}));
  EXPECT_FALSE(merged->corrupt);
}

TEST(MergeJSON, CaseVariantsAreReplacedInPlaceAndDuplicatesDropped) {
  const std::string existing = R"({"x":true,"Server_Addr":"old:1","TOKEN":"a","token":"b","Enable_Screen":false})";
  auto merged = config::MergeJSON(existing, record());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->text, R"({
  "x": true,
  "server_addr": "tunnel.quarno.io:443",
  "token": "new",
  "enable_screen": true
})");
  EXPECT_EQ(merged->unknownKeys, Strings{"x"});
}

TEST(MergeJSON, KnownKeysTheRecordNowOmitsDisappear) {
  const std::string existing = R"({"language":"tr","app_dns":["1.1.1.1"],"token":"t","keep":"me"})";
  config::Config c;  // no language, no app_dns; the token is always written
  auto merged = config::MergeJSON(existing, c);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->text, "{\n  \"token\": \"\",\n  \"keep\": \"me\",\n  \"server_addr\": \"tunnel.quarno.io:443\"\n}");
}

TEST(MergeJSON, WhatIsNotOneObjectIsCorruptAndLeavesOnlyTheRecord) {
  const std::string onlyRecord = "{\n  \"server_addr\": \"tunnel.quarno.io:443\",\n  \"token\": \"new\",\n"
                                 "  \"enable_screen\": true\n}";
  for (std::string existing : {"[1,2]", "\"text\"", "{} {}", "{\"a\":1} x", "{\"a\":", "not json", "{\"a\" 1}"}) {
    auto merged = config::MergeJSON(existing, record());
    ASSERT_TRUE(merged) << existing;
    EXPECT_TRUE(merged->corrupt) << existing;
    EXPECT_EQ(merged->text, onlyRecord) << existing;
    EXPECT_TRUE(merged->unknownKeys.empty());
  }
  for (std::string existing : {"", "  \n\t ", "{}", " {} \n"}) {
    auto merged = config::MergeJSON(existing, record());
    ASSERT_TRUE(merged);
    EXPECT_FALSE(merged->corrupt) << "[" << existing << "]";
    EXPECT_EQ(merged->text, onlyRecord);
  }
}

TEST(MergeJSON, ResultLoadsBackAsTheRecord) {
  config::Config c = record();
  c.Servers = {"a:1", "b:2"};
  c.Operators = {"x<y>&"};
  c.AppDNS = {"9.9.9.9"};
  auto merged = config::MergeJSON(R"({"desktop_only":{"deep":[[[]]]}})", c);
  ASSERT_TRUE(merged);
  EXPECT_THAT(merged->text, ::testing::HasSubstr(R"("x\u003cy\u003e\u0026")"));
  config::Config back;
  ASSERT_TRUE(base::json::decode(merged->text, back));
  EXPECT_EQ(back, c);
}

using MarshalMergedTest = ConfigTree;

std::string paddedObject(std::size_t size) {
  std::string head = R"({"pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(MarshalMergedTest, ReadCapBoundary) {
  const auto path = (root / "config.json").string();
  writeFile(path, paddedObject(config::MaxFileSize));
  auto atCap = config::MarshalMerged(path, record());
  ASSERT_TRUE(atCap);
  EXPECT_FALSE(atCap->corrupt);
  EXPECT_EQ(atCap->unknownKeys, Strings{"pad"});

  writeFile(path, paddedObject(config::MaxFileSize + 1));
  auto over = config::MarshalMerged(path, record());
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->corrupt);
  EXPECT_TRUE(over->unknownKeys.empty());
  EXPECT_EQ(over->text.find("pad"), std::string::npos);
  EXPECT_EQ(readFile(path).size(), config::MaxFileSize + 1) << "merging never writes";
}

// A missing file merges as empty; one that is there but fails to read fails
// the merge, so that no caller replaces it with the record's keys alone.
TEST_F(MarshalMergedTest, OnlyAMissingFileMergesAsEmpty) {
  auto missing = config::MarshalMerged((root / "nothing.json").string(), record());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->corrupt);
  EXPECT_EQ(missing->text, config::MergeJSON("", record())->text);

  const std::string dir = (root / "dir.json").string();
  std::filesystem::create_directories(dir);
  auto unreadable = config::MarshalMerged(dir, record());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "read " + dir + ": is a directory");
}

TEST_F(MarshalMergedTest, MergesTheFileOnDisk) {
  const auto path = (root / "config.json").string();
  writeFile(path, R"({"auto_connect":true,"token":"old","recent_ports":[3000,5173]})");
  auto merged = config::MarshalMerged(path, record());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->unknownKeys, (Strings{"auto_connect", "recent_ports"}));
  EXPECT_THAT(merged->text, ::testing::StartsWith("{\n  \"auto_connect\": true,\n  \"token\": \"new\",\n"
                                                  "  \"recent_ports\": [\n    3000,\n    5173\n  ],\n"));
}

}  // namespace
