#include <gmock/gmock.h>

#include <cstdlib>
#include <thread>

#include "config/config.hpp"
#include "config_tree.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using LoadFileTest = ConfigTree;
using LoadTest = ConfigTree;

constexpr std::string_view corruptPrefix = "ayar dosyasi bozuk: ";

TEST_F(LoadFileTest, MissingFileGivesDefaultsWithoutError) {
  auto loaded = config::LoadFile(userFile());
  EXPECT_FALSE(loaded.err);
  EXPECT_EQ(loaded.cfg, config::Config{});
  EXPECT_EQ(loaded.cfg.ServerAddr, config::DefaultServerAddr);
}

TEST_F(LoadFileTest, ReadsEveryFieldAndMatchesKeysWithoutRegardToCase) {
  writeFile(userFile(), R"({"SERVER_ADDR":"srv.example:7000","servers":["a:1","b:2"],"server_pinned":true,
    "Token":"tk","local_url":"http://localhost:5173","ca_cert_path":"/ca.pem","insecure":true,
    "enable_terminal":true,"enable_screen":true,"enable_deploy":true,"app_runtime":"runsc",
    "app_disk_quota":"2g","app_dns":["1.1.1.1"],"app_require_runtime":true,"app_hosted_profile":true,
    "operators":["ayse"],"language":"tr","auto_connect":true,"recent_ports":[1,2]})");
  auto loaded = config::LoadFile(userFile());
  ASSERT_FALSE(loaded.err) << loaded.err->text();
  const auto& c = loaded.cfg;
  EXPECT_EQ(c.ServerAddr, "srv.example:7000");
  EXPECT_EQ(c.Servers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(c.ServerPinned);
  EXPECT_EQ(c.Token, "tk");
  EXPECT_EQ(c.LocalURL, "http://localhost:5173");
  EXPECT_EQ(c.CACertPath, "/ca.pem");
  EXPECT_TRUE(c.Insecure && c.EnableTerminal && c.EnableScreen && c.EnableDeploy);
  EXPECT_EQ(c.AppRuntime, "runsc");
  EXPECT_EQ(c.AppDiskQuota, "2g");
  EXPECT_EQ(c.AppDNS, std::vector<std::string>{"1.1.1.1"});
  EXPECT_TRUE(c.AppRequireRuntime && c.AppHostedProfile);
  EXPECT_EQ(c.Operators, std::vector<std::string>{"ayse"});
  EXPECT_EQ(c.Language, "tr");
}

TEST_F(LoadFileTest, LegacyValuesAreRepairedOnLoad) {
  struct Case {
    std::string json;
    std::string server;
    std::string localURL;
  };
  const std::string def(config::DefaultServerAddr);
  const Case cases[] = {
      {"{}", def, ""},
      {R"({"server_addr":""})", def, ""},
      {R"({"server_addr":"localhost:8443"})", def, ""},
      {R"({"server_addr":"localhost:8444"})", "localhost:8444", ""},
      {R"({"local_url":" http://localhost:3000// "})", def, ""},
      {R"({"local_url":"http://localhost:8000"})", def, ""},
      {R"({"local_url":"http://localhost:8003/"})", def, ""},
      {R"({"local_url":"http://localhost:3001"})", def, "http://localhost:3001"},
      {R"({"local_url":"https://localhost:3000"})", def, "https://localhost:3000"},
  };
  for (const auto& c : cases) {
    writeFile(userFile(), c.json);
    auto loaded = config::LoadFile(userFile());
    ASSERT_FALSE(loaded.err) << c.json;
    EXPECT_EQ(loaded.cfg.ServerAddr, c.server) << c.json;
    EXPECT_EQ(loaded.cfg.LocalURL, c.localURL) << c.json;
  }
}

TEST(LegacyLocalURL, Table) {
  EXPECT_TRUE(config::IsLegacyDefaultLocalURL("http://localhost:3000"));
  EXPECT_TRUE(config::IsLegacyDefaultLocalURL("\t http://localhost:8000/// \n"));
  EXPECT_TRUE(config::IsLegacyDefaultLocalURL("http://localhost:8003"));
  EXPECT_FALSE(config::IsLegacyDefaultLocalURL("http://localhost:3000/x"));
  EXPECT_FALSE(config::IsLegacyDefaultLocalURL("http://127.0.0.1:3000"));
  EXPECT_FALSE(config::IsLegacyDefaultLocalURL("HTTP://localhost:3000"));
  EXPECT_FALSE(config::IsLegacyDefaultLocalURL(""));
}

// Bad input never yields a half-filled record and never changes the file.
TEST_F(LoadFileTest, BadInputGivesDefaultsAndTheCorruptError) {
  const std::string cases[] = {
      "",
      "not json",
      R"({"token":"tk","server_addr":"a:1")",  // truncated
      R"(["token","tk"])",                     // wrong shape: not an object
      R"({"token":"tk","enable_screen":"yes"})",  // wrong type after a good field
      R"({"server_addr":"a:1","servers":"a:1"})",
  };
  for (const auto& text : cases) {
    writeFile(userFile(), text);
    auto loaded = config::LoadFile(userFile());
    ASSERT_TRUE(loaded.err) << text;
    EXPECT_THAT(loaded.err->text(), StartsWith(corruptPrefix)) << text;
    EXPECT_NE(loaded.err->cause(), nullptr);
    EXPECT_EQ(loaded.cfg, config::Config{}) << text;
    EXPECT_EQ(readFile(userFile()), text);
  }
}

std::string paddedConfig(std::size_t size) {
  std::string head = R"({"token":"tk","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(LoadFileTest, SizeCapBoundary) {
  writeFile(userFile(), paddedConfig(config::MaxFileSize));
  auto atCap = config::LoadFile(userFile());
  ASSERT_FALSE(atCap.err) << atCap.err->text();
  EXPECT_EQ(atCap.cfg.Token, "tk");

  writeFile(userFile(), paddedConfig(config::MaxFileSize + 1));
  auto over = config::LoadFile(userFile());
  ASSERT_TRUE(over.err);
  EXPECT_EQ(over.err->text(), "ayar dosyasi bozuk: dosya 4194304 bayttan buyuk");
  EXPECT_EQ(over.cfg, config::Config{});
}

TEST_F(LoadFileTest, ReadErrorIsReturnedUnchanged) {
  std::filesystem::create_directories(userFile());  // a folder where the file should be
  auto loaded = config::LoadFile(userFile());
  ASSERT_TRUE(loaded.err);
  EXPECT_EQ(loaded.err->text(), "read " + userFile() + ": is a directory");
  EXPECT_EQ(loaded.cfg, config::Config{});
}

// User file, system file, expected token and server, expected error prefix ("" = none).
struct Precedence {
  const char* name;
  const char* user;    // nullptr = no file
  const char* system;  // nullptr = no file
  const char* token;
  const char* server;
  const char* error;
};

TEST_F(LoadTest, PrecedenceOfUserAndSystemFiles) {
  const std::string def(config::DefaultServerAddr);
  const Precedence cases[] = {
      {"user token wins", R"({"token":"u","server_addr":"u:1"})", R"({"token":"s","server_addr":"s:1"})", "u", "u:1", ""},
      {"system token fills in", R"({"server_addr":"u:1"})", R"({"token":"s","server_addr":"s:1"})", "s", "s:1", ""},
      {"broken user, system token", "{oops", R"({"token":"s"})", "s", def.c_str(), "ayar dosyasi bozuk: "},
      {"no token anywhere", R"({"server_addr":"u:1"})", R"({"server_addr":"s:1"})", "", "u:1", ""},
      {"broken system is ignored", R"({"server_addr":"u:1"})", "[1]", "", "u:1", ""},
      {"broken user, no system", "{oops", nullptr, "", def.c_str(), "ayar dosyasi bozuk: "},
      {"no files", nullptr, nullptr, "", def.c_str(), ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root / "home");
    std::filesystem::remove_all(root / "programdata");
    std::filesystem::create_directories(root / "home");
    if (c.user) writeFile(userFile(), c.user);
    if (c.system) writeFile(systemFile(), c.system);
    ::testing::internal::CaptureStderr();
    auto loaded = config::Load();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.cfg.Token, c.token) << c.name;
    EXPECT_EQ(loaded.cfg.ServerAddr, c.server) << c.name;
    if (*c.error) {
      ASSERT_TRUE(loaded.err) << c.name;
      EXPECT_THAT(loaded.err->text(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_FALSE(loaded.err) << c.name << ": " << loaded.err->text();
    }
  }
}

TEST_F(LoadTest, LegacyFolderIsReadAndRepaired) {
  writeFile(legacyUserFile(), R"({"token":"old","server_addr":"localhost:8443","local_url":"http://localhost:8000/"})");
  auto loaded = config::Load();
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.cfg.Token, "old");
  EXPECT_EQ(loaded.cfg.ServerAddr, config::DefaultServerAddr);
  EXPECT_EQ(loaded.cfg.LocalURL, "");

  writeFile(userFile(), R"({"token":"new"})");
  EXPECT_EQ(config::Load().cfg.Token, "new");
}

TEST_F(LoadTest, WithoutAConfigDirectoryTheSystemFileStillServes) {
  ::unsetenv("HOME");
  writeFile(systemFile(), R"({"token":"s"})");
  auto loaded = config::Load();
  EXPECT_EQ(loaded.cfg.Token, "s");
  EXPECT_FALSE(loaded.err);

  std::filesystem::remove(systemFile());
  loaded = config::Load();
  EXPECT_EQ(loaded.cfg, config::Config{});
  ASSERT_TRUE(loaded.err);
  EXPECT_THAT(loaded.err->text(), StartsWith("yapilandirma dizini alinamadi: "));
}

TEST_F(LoadTest, BrokenUserFileIsBackedUpAndReportedOnce) {
  const std::string broken = "{\"token\": \"kept\",";
  writeFile(userFile(), broken);
  ::chmod(userFile().c_str(), 0644);

  ::testing::internal::CaptureStderr();
  auto first = config::Load();
  const std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.err);
  EXPECT_THAT(warning, StartsWith("quarno: WARNING: config file unreadable, using defaults: " + userFile() +
                                  ": ayar dosyasi bozuk: "));
  EXPECT_THAT(warning, ::testing::EndsWith(" (backup: " + userFile() + ".bak)\n"));
  EXPECT_EQ(readFile(userFile() + ".bak"), broken);
  EXPECT_EQ(modeOf(userFile() + ".bak"), 0600u);
  EXPECT_EQ(readFile(userFile()), broken) << "the original stays where it was";

  // Later loads of the same path neither print nor overwrite the backup.
  writeFile(userFile(), "{still broken");
  ::testing::internal::CaptureStderr();
  auto second = config::Load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(second.err);
  EXPECT_EQ(readFile(userFile() + ".bak"), broken);
}

TEST_F(LoadTest, ConcurrentLoadsOfABrokenFileWarnOnce) {
  writeFile(userFile(), "not json");
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> loaders;
  for (int i = 0; i < 8; ++i) loaders.emplace_back([] { config::Load(); });
  for (auto& t : loaders) t.join();
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  for (auto at = out.find("WARNING"); at != std::string::npos; at = out.find("WARNING", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << out;
  EXPECT_EQ(readFile(userFile() + ".bak"), "not json");
}

TEST_F(LoadTest, HugeUserFileIsKeptWholeInTheBackup) {
  const std::string huge = paddedConfig(config::MaxFileSize + 1000);
  writeFile(userFile(), huge);
  ::testing::internal::CaptureStderr();
  auto loaded = config::Load();
  const std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.err);
  EXPECT_THAT(warning, HasSubstr("dosya 4194304 bayttan buyuk (backup: "));
  EXPECT_EQ(loaded.cfg, config::Config{});
  EXPECT_TRUE(readFile(userFile() + ".bak") == huge);
  EXPECT_TRUE(readFile(userFile()) == huge);
}

TEST_F(LoadTest, UnreadableBackupTargetStillWarnsWithoutBackupNote) {
  writeFile(userFile(), "nope");
  std::filesystem::create_directories(userFile() + ".bak/inner");  // a folder cannot be replaced by a file
  ::testing::internal::CaptureStderr();
  config::Load();
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warning, StartsWith("quarno: WARNING: config file unreadable, using defaults: "));
  EXPECT_THAT(warning, ::testing::Not(HasSubstr("(backup:")));
  EXPECT_TRUE(std::filesystem::is_directory(userFile() + ".bak/inner"));
}

}  // namespace
