// Looking texts up: language columns, fallbacks, formatting and unknown keys.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "i18n/i18n.hpp"

namespace i18n {
namespace {

// Restores the current language after a test that changes it.
class LookupTest : public ::testing::Test {
 protected:
  void TearDown() override { Set(saved_); }

 private:
  std::string saved_{Current()};
};

TEST_F(LookupTest, UpdateTextInTurkishAndThroughAnUnsupportedLanguage) {
  Set("tr");
  EXPECT_EQ(T("upd.updated", "1.2.0", "1.3.0"), "Güncellendi: 1.2.0 -> 1.3.0");
  EXPECT_EQ(TL("fr", "upd.updated", "1.2.0", "1.3.0"), "Updated: 1.2.0 -> 1.3.0");
  Set("zh");
  EXPECT_EQ(T("upd.uptodate", std::string("v2")), "已是最新版本：v2");
}

TEST(Lookup, ColumnsByLanguageCode) {
  const struct {
    const char* lang;
    std::size_t column;
    const char* text;
  } cases[] = {
      {"tr", 0, "servis sağlıklı: web"},  {"en", 1, "service is healthy: web"},
      {"ja", 2, "サービスは正常です: web"}, {"zh", 3, "服务运行正常：web"},
      {"TR", 1, "service is healthy: web"}, {"fr", 1, "service is healthy: web"},
      {"", 1, "service is healthy: web"},   {"tr_TR", 1, "service is healthy: web"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(columnFor(c.lang), c.column) << c.lang;
    EXPECT_EQ(TL(c.lang, "apps.rt.healthy", "web"), c.text) << c.lang;
  }
}

TEST(Lookup, EmptyTranslationFallsBackToEnglish) {
  EXPECT_EQ(TL("ja", "appscli.ls.empty"), "No apps yet.");
  EXPECT_EQ(TL("tr", "set.insecure"), "Plain ws:// (no TLS)");
}

TEST(Lookup, WithoutArgumentsTheTextIsReturnedAsStored) {
  EXPECT_EQ(TL("en", "apps.rt.failed"), "deployment failed: %s");
  EXPECT_EQ(TL("en", "apps.rt.images_swept"), "%d old Quarno images removed (%s freed)");
}

TEST(Lookup, UnknownKeyIsReturnedUnformatted) {
  EXPECT_EQ(TL("en", "no.such.key"), "no.such.key");
  EXPECT_EQ(TL("tr", "no.such %s key", "x", 3), "no.such %s key");
  EXPECT_EQ(T("", 1), "");
  EXPECT_EQ(TL("en", "apps.rt"), "apps.rt");  // a prefix of real keys is no key
}

TEST(Lookup, ArgumentsThatDoNotFitShowTheFormatterMarker) {
  EXPECT_EQ(TL("en", "apps.rt.exited", "web-1"), "container exited: web-1 (exit code %!d(MISSING))");
  EXPECT_EQ(TL("en", "apps.rt.exited", "web-1", "x"), "container exited: web-1 (exit code %!d(string=x))");
  EXPECT_EQ(TL("en", "apps.rt.removed", 7), "application removed%!(EXTRA int=7)");
}

TEST(Lookup, QuotedArgumentsAndDoubleQuotesInTexts) {
  EXPECT_EQ(TL("en", "apps.err.bad_dns", "1.2.3"),
            "invalid DNS resolver \"1.2.3\" (give an IP address, not a name)");
  EXPECT_EQ(TL("en", "appscli.env.err.name", "A B"),
            "invalid variable name \"A B\" (letters, digits and _ only, not starting with a digit)");
}

TEST_F(LookupTest, ConcurrentSetIsSeenWhole) {
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int i = 0; i < 2000; ++i) Set(i % 2 == 0 ? "ja" : "en");
    stop = true;
  });
  while (!stop) {
    const std::string text = T("apps.rt.removed");
    EXPECT_TRUE(text == "アプリを削除しました" || text == "application removed") << text;
  }
  switcher.join();
}

}  // namespace
}  // namespace i18n
