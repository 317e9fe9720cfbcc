// The desktop catalogue against its fixtures (the exact key set, the tables
// and their merge, the texts other parts of the system quote byte for byte,
// the verbs of every translation) and the lookup cases the interface relies on.
#include "catalogue/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/message_tables.hpp"
#include "i18n/i18n.hpp"
#include "scratch_dir.hpp"

namespace desktop {
namespace {

std::string readFixture(const std::string& name) {
  const std::string text = testing::readFile(std::string(QN_TEST_DATA_DIR) + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

TEST(DesktopCatalogue, FourTablesMergeIntoTheListedKeys) {
  const std::vector<std::pair<std::string, std::size_t>> expected{
      {"messages", 86}, {"messages_ext", 31}, {"messages_setup", 22}, {"messages_share", 12}};
  std::vector<std::pair<std::string, std::size_t>> actual;
  std::set<std::string> seen;
  for (const auto& table : detail::messageTables()) {
    const auto rows = i18n::parseTable(table.json);
    actual.emplace_back(std::string(table.unit), rows.size());
    for (const auto& row : rows) EXPECT_TRUE(seen.insert(row.key).second) << row.key << " is in two tables";
  }
  EXPECT_EQ(actual, expected);

  std::vector<std::string> listed;
  std::istringstream lines(readFixture("catalogue_keys.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) listed.push_back(line);
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> merged;
  for (const auto& entry : detail::messageCatalogue().entries()) merged.push_back(entry.key);
  EXPECT_EQ(merged.size(), 151u);
  EXPECT_EQ(merged, listed);
}

TEST(DesktopCatalogue, EveryTextIsThereWithTheSameVerbsInEachLanguage) {
  for (const auto& entry : detail::messageCatalogue().entries()) {
    const auto verbs = i18n::placeholders(entry.texts[i18n::columnFor("en")]);
    for (const std::string_view lang : {"tr", "en", "ja", "zh"}) {
      const std::string& text = entry.texts[i18n::columnFor(lang)];
      EXPECT_FALSE(text.empty()) << entry.key << " [" << lang << "]";
      EXPECT_EQ(i18n::placeholders(text), verbs) << entry.key << " [" << lang << "]: " << text;
    }
  }
}

TEST(DesktopCatalogue, QuotedTextsAreStoredByteForByte) {
  auto stored = [](const std::string& key, const std::string& lang) -> std::string {
    const i18n::Texts* texts = detail::messageCatalogue().find(key);
    return texts ? texts->at(i18n::columnFor(lang)) : "<no such key>";
  };
  const boost::json::value fixture = boost::json::parse(readFixture("fixed_texts.json"));
  EXPECT_EQ(fixture.as_array().size(), 120u);
  for (const auto& item : fixture.as_array()) {  // [key, language, text]
    const std::string key(item.as_array().at(0).as_string());
    const std::string lang(item.as_array().at(1).as_string());
    EXPECT_EQ(stored(key, lang), std::string(item.as_array().at(2).as_string())) << key << " [" << lang << "]";
  }
}

TEST(DesktopCatalogue, LanguageCodesAreTakenOnlyExactly) {
  const struct {
    const char* lang;
    const char* text;
  } cases[] = {
      {"ja", "承認が拒否されました。"}, {"tr", "Onay reddedildi."},     {"zh", "授权被拒绝。"},
      {"en", "Approval was denied."},   {"JA", "Approval was denied."}, {"en-US", "Approval was denied."},
      {"de", "Approval was denied."},   {"", "Approval was denied."},   {"ja_JP", "Approval was denied."},
  };
  for (const auto& c : cases) EXPECT_EQ(tml(c.lang, "dev.denied"), c.text) << c.lang;
}

TEST(DesktopCatalogue, FormattingOnlyWithArguments) {
  EXPECT_EQ(tml("en", "upd.httpFail", 404), "could not fetch version info (HTTP 404)");
  EXPECT_EQ(tml("en", "ns.err.proto", "sctp"), "Invalid protocol \"sctp\" (must be tcp or udp).");
  EXPECT_EQ(tml("tr", "ns.err.proto", "a\"b"), "Geçersiz protokol \"a\\\"b\" (tcp ya da udp olmalı).");
  EXPECT_EQ(tml("en", "note.updateBody", "1.2.0", "1.1.0"),
            "Version 1.2.0 is ready (you have 1.1.0). Update from Settings.");
  // Without arguments the stored text comes back, every "%" in it kept.
  EXPECT_EQ(tml("en", "upd.httpFail"), "could not fetch version info (HTTP %d)");
  EXPECT_EQ(tml("ja", "note.updateBody"),
            "バージョン %s の準備ができました（現在は %s）。設定からアップデートできます。");
}

TEST(DesktopCatalogue, UnknownKeyIsTheKeyUnformatted) {
  EXPECT_EQ(tml("en", "no.such %s key", "x", 3), "no.such %s key");
  EXPECT_EQ(tm("upd"), "upd");  // a prefix of real keys is no key
  EXPECT_EQ(tml("ja", "upd.httpfail", 404), "upd.httpfail");
}

TEST(DesktopCatalogue, TmFollowsTheCurrentLanguage) {
  const std::string saved(i18n::Current());
  i18n::Set("tr");
  EXPECT_EQ(tm("upd.httpFail", 502), "sürüm bilgisi alınamadı (HTTP 502)");
  i18n::Set("zh");
  EXPECT_EQ(tm("note.connected"), "Quarno 已连接");
  i18n::Set("en");
  EXPECT_EQ(tm("status.cut"), "disconnected");
  i18n::Set(saved);
}

}  // namespace
}  // namespace desktop
