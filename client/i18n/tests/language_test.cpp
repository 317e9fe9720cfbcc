// Choosing the language: Normalize, neutral locales, Detect over the
// environment, Set, and the language the process starts with.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "language.hpp"

extern char** environ;

namespace i18n {
namespace {

TEST(Language, Normalize) {
  const struct {
    const char* value;
    const char* code;
  } cases[] = {
      {"EN-us", "en"},   {"zh_Hant_TW", "zh"}, {"ja_JP@modifier", "ja"}, {"ja@x", "ja"},
      {"  tr  ", "tr"},  {"\ttr_TR.UTF-8\n", "tr"}, {"ZH.gb2312", "zh"}, {"en", "en"},
      {"english", ""},   {"pt-BR", ""},         {"c", ""},                {"", ""},
      {"   ", ""},       {"e", ""},             {"tur", ""},              {"_tr", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.value), c.code) << '"' << c.value << '"';
}

TEST(Language, NeutralLocales) {
  for (const char* value : {"C", "c", " POSIX ", "posix", "C.UTF-8", "c.utf8"}) {
    EXPECT_TRUE(isNeutralLocale(value)) << value;
  }
  for (const char* value : {"", "CC", "en_US", "C_US", "POSIX.UTF-8", "de"}) {
    EXPECT_FALSE(isNeutralLocale(value)) << value;
  }
}

constexpr std::array<const char*, 4> kVariables{"QUARNO_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the four language variables for one test and puts the old values back.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (const char* value = std::getenv(kVariables[i])) saved_[i] = value;
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kVariables.size(); ++i) put(kVariables[i], saved_[i]);
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::array<std::optional<std::string>, 4> saved_;
};

TEST_F(DetectTest, EnvironmentCases) {
  using V = std::optional<std::string>;
  const struct {
    V quarno, lcAll, lcMessages, lang;
    const char* preference;
    const char* expected;
  } cases[] = {
      {{}, "C.UTF-8", {}, "ja_JP.UTF-8", "", "ja"},        // neutral locale passed over
      {{}, "de_DE.UTF-8", {}, "tr_TR.UTF-8", "", "en"},    // unsupported locale means English
      {"fr", {}, {}, "zh_CN.UTF-8", "", "zh"},             // unsupported own variable passed over
      {"ja", "tr_TR.UTF-8", "zh_CN", "en_US", "", "ja"},   // own variable wins
      {{}, {}, {}, {}, "", "en"},                          // nothing set
      {"ja", "zh_CN", "ja_JP", "zh_TW", "tr", "tr"},       // preference wins over all
      {"ja", {}, {}, {}, " TR-tr ", "tr"},
      {"ja", {}, {}, {}, "de", "ja"},                      // unknown preference: environment
      {"", "", "POSIX", "zh_CN.GB18030", "", "zh"},        // empty values are unset
      {{}, {}, "de_DE", "ja_JP", "", "en"},                // LC_MESSAGES before LANG
      {{}, "C", "POSIX", "C.UTF-8", "", "en"},             // only neutral locales
      {"xx", {}, {}, {}, "", "en"},
  };
  for (const auto& c : cases) {
    put("QUARNO_LANG", c.quarno);
    put("LC_ALL", c.lcAll);
    put("LC_MESSAGES", c.lcMessages);
    put("LANG", c.lang);
    EXPECT_EQ(Detect(c.preference), c.expected)
        << "QUARNO_LANG=" << c.quarno.value_or("-") << " LC_ALL=" << c.lcAll.value_or("-")
        << " LC_MESSAGES=" << c.lcMessages.value_or("-") << " LANG=" << c.lang.value_or("-")
        << " preference=" << c.preference;
  }
}

TEST(Language, SetAcceptsOnlyWhatNormalizeKnows) {
  const std::string saved(Current());
  Set("en");
  Set("de");
  EXPECT_EQ(Current(), "en");
  Set("");
  EXPECT_EQ(Current(), "en");
  Set("JA_jp");
  EXPECT_EQ(Current(), "ja");
  Set(" zh-Hans ");
  EXPECT_EQ(Current(), "zh");
  Set(saved);
}

// The current language is detected from the environment the process starts
// with. The test runs this binary again with a chosen environment and the
// child checks its own starting language.
TEST(Language, ProcessStartsWithTheDetectedLanguage) {
  if (const char* expected = std::getenv("QN_I18N_EXPECT_START")) {
    EXPECT_EQ(Current(), std::string_view(expected));
    return;
  }
  const struct {
    std::vector<std::string> env;
    const char* expected;
  } cases[] = {
      {{"LANG=ja_JP.UTF-8"}, "ja"},
      {{"QUARNO_LANG=fr", "LC_ALL=C", "LANG=zh_CN.UTF-8"}, "zh"},
      {{"LANG=de_DE.UTF-8"}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back(std::string("QN_I18N_EXPECT_START=") + c.expected);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=Language.ProcessStartsWithTheDetectedLanguage";
    std::string quiet = "--gtest_brief=1";
    char* argv[] = {self.data(), filter.data(), quiet.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start-up language for " << c.expected;
  }
}

}  // namespace
}  // namespace i18n
