#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

struct TextKey {
  const char* key;
  std::string config::Config::*field;
};

const TextKey textKeys[] = {
    {"token", &config::Config::Token},           {"ca_cert", &config::Config::CACertPath},
    {"language", &config::Config::Language},     {"app_runtime", &config::Config::AppRuntime},
    {"app_disk_quota", &config::Config::AppDiskQuota},
};

TEST(Keys, TextKeysStoreTrimmedValuesAndUnsetClears) {
  for (const auto& k : textKeys) {
    config::Config c;
    ASSERT_TRUE(c.Set(k.key, "  \tvalue x \n"));
    EXPECT_EQ(c.*k.field, "value x") << k.key;
    EXPECT_EQ(c.Get(k.key).value(), "value x") << k.key;
    ASSERT_TRUE(c.Unset(k.key));
    EXPECT_EQ(c.*k.field, "") << k.key;
    EXPECT_EQ(c, config::Config{}) << k.key;
  }
}

struct FlagKey {
  const char* key;
  bool config::Config::*field;
};

const FlagKey flagKeys[] = {
    {"insecure", &config::Config::Insecure},
    {"enable_terminal", &config::Config::EnableTerminal},
    {"enable_screen", &config::Config::EnableScreen},
    {"enable_deploy", &config::Config::EnableDeploy},
    {"app_hosted_profile", &config::Config::AppHostedProfile},
    {"app_require_runtime", &config::Config::AppRequireRuntime},
};

TEST(Keys, FlagsAcceptTheWordsOfBothLanguages) {
  const char* yes[] = {"1", "on", "yes", "evet", "true", " EVET ", "True", "ON"};
  const char* no[] = {"0", "no", "off", "hayir", "false", "HAYIR", " False\t"};
  for (const auto& k : flagKeys) {
    for (const char* v : yes) {
      config::Config c;
      ASSERT_TRUE(c.Set(k.key, v)) << k.key << "=" << v;
      EXPECT_TRUE(c.*k.field) << k.key << "=" << v;
      EXPECT_EQ(c.Get(k.key).value(), "true");
    }
    for (const char* v : no) {
      config::Config c;
      c.*k.field = true;
      ASSERT_TRUE(c.Set(k.key, v)) << k.key << "=" << v;
      EXPECT_FALSE(c.*k.field) << k.key << "=" << v;
      EXPECT_EQ(c.Get(k.key).value(), "false");
    }
    config::Config c;
    c.*k.field = true;
    ASSERT_TRUE(c.Unset(k.key));
    EXPECT_FALSE(c.*k.field);
  }
}

TEST(Keys, BadFlagFailsAndLeavesTheRecordUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {"2", R"(invalid boolean "2")"},
      {" Maybe ", R"(invalid boolean "Maybe")"},
      {"", R"(invalid boolean "")"},
      {"y\"es\n", R"(invalid boolean "y\"es")"},
  };
  for (const auto& [value, message] : cases) {
    config::Config c;
    c.EnableScreen = true;
    const config::Config before = c;
    auto r = c.Set("enable_screen", value);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().text(), message);
    EXPECT_EQ(c, before);
  }
}

TEST(Keys, ServerPinsAndUnsetRestoresTheDefault) {
  config::Config c;
  ASSERT_TRUE(c.Set("server", " my.host:444 "));
  EXPECT_EQ(c.ServerAddr, "my.host:444");
  EXPECT_TRUE(c.ServerPinned);
  EXPECT_EQ(c.Get("server").value(), "my.host:444");
  ASSERT_TRUE(c.Unset("server"));
  EXPECT_EQ(c.ServerAddr, config::DefaultServerAddr);
  EXPECT_FALSE(c.ServerPinned);
}

TEST(Keys, AppDnsSplitsTrimsAndJoins) {
  config::Config c;
  ASSERT_TRUE(c.Set("app_dns", " 1.1.1.1 , ,  9.9.9.9 ,"));
  EXPECT_EQ(c.AppDNS, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(c.Get("app_dns").value(), "1.1.1.1,9.9.9.9");
  ASSERT_TRUE(c.Set("app_dns", "  "));
  EXPECT_TRUE(c.AppDNS.empty());
  EXPECT_EQ(c.Get("app_dns").value(), "");
  c.AppDNS = {"a"};
  ASSERT_TRUE(c.Unset("app_dns"));
  EXPECT_TRUE(c.AppDNS.empty());
}

TEST(Keys, UnknownKeyNames) {
  // JSON keys without a key name, wrong case, and names that only look close.
  for (const char* key : {"server_addr", "ca_cert_path", "servers", "server_pinned", "local_url", "operators",
                          "Token", "SERVER", "", "enable_screen "}) {
    config::Config c;
    const std::string message = std::string("unknown key \"") + key + "\"";
    ASSERT_FALSE(c.Get(key)) << key;
    EXPECT_EQ(c.Get(key).error().text(), message);
    EXPECT_EQ(c.Set(key, "x").error().text(), message);
    EXPECT_EQ(c.Unset(key).error().text(), message);
    EXPECT_EQ(c, config::Config{});
  }
  config::Config c;
  EXPECT_EQ(c.Get("a\tb").error().text(), R"(unknown key "a\tb")");
}

TEST(Keys, AddOperatorIsUniqueWithoutRegardToCase) {
  config::Config c;
  EXPECT_TRUE(c.AddOperator("  Ayse "));
  EXPECT_FALSE(c.AddOperator("ayse"));
  EXPECT_FALSE(c.AddOperator("AYSE"));
  EXPECT_FALSE(c.AddOperator("   "));
  EXPECT_TRUE(c.AddOperator("Çağrı"));
  EXPECT_FALSE(c.AddOperator("çağrı"));
  EXPECT_TRUE(c.AddOperator("bob"));
  EXPECT_EQ(c.Operators, (std::vector<std::string>{"Ayse", "Çağrı", "bob"}));
}

}  // namespace
