// The merged catalogue against its fixtures: the exact key set, the source
// tables and their merge, the texts other parts of the system rely on byte
// for byte, and the placeholders of every translation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "i18n/i18n.hpp"
#include "source_tables.hpp"

namespace i18n::detail {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> catalogueKeys() {
  std::vector<std::string> keys;
  for (const auto& entry : catalogue().entries()) keys.push_back(entry.key);
  return keys;
}

TEST(Catalogue, HoldsExactlyTheListedKeys) {
  std::vector<std::string> expected;
  std::istringstream lines(readFixture("catalogue_keys.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) expected.push_back(line);
  }
  ASSERT_EQ(expected.size(), 1211u);
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(catalogueKeys(), expected);
  // Lower-case words of letters, digits and "_", joined by single dots.
  for (const auto& key : expected) {
    const bool charset = key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.") == std::string::npos;
    const bool dotted = key.find('.') != std::string::npos && key.front() != '.' && key.back() != '.' &&
                        key.find("..") == std::string::npos;
    EXPECT_TRUE(charset && dotted) << key;
  }
}

TEST(Catalogue, SourceTablesComeInMergeOrderWithTheirSizes) {
  const std::vector<std::pair<std::string, std::size_t>> expected{
      {"messages", 105}, {"messages_apps", 42}, {"messages_apps_node", 37},
      {"messages_apps_registry", 16}, {"messages_apps_upkeep", 22}, {"messages_appscli", 118},
      {"messages_appscli_env", 27}, {"messages_appscli_logsearch", 15}, {"messages_appscli_preview", 19},
      {"messages_appscli_region", 7}, {"messages_appscli_registry", 11}, {"messages_appscli_sleep", 8},
      {"messages_appscron", 21}, {"messages_deployinit", 21}, {"messages_main", 76},
      {"messages_net", 148}, {"messages_screen", 6}, {"messages_security", 44},
      {"messages_service", 89}, {"messages_sites", 96}, {"messages_sites2", 44},
      {"messages_sites_preview", 13}, {"messages_sitesenv", 22}, {"messages_v3_apps", 15},
      {"messages_v3_cli", 110}, {"messages_v3_cli", 7}, {"messages_v3_screen", 5},
      {"messages_workers", 74}};
  std::vector<std::pair<std::string, std::size_t>> actual;
  std::map<std::string, int> tablesOfKey;
  std::size_t total = 0;
  for (const auto& table : sourceTables()) {
    const auto rows = parseTable(table.json);
    actual.emplace_back(std::string(table.unit), rows.size());
    total += rows.size();
    std::set<std::string> inThisTable;
    for (const auto& row : rows) {
      EXPECT_TRUE(inThisTable.insert(row.key).second) << table.file << " repeats " << row.key;
      ++tablesOfKey[row.key];
    }
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(total, 1218u);

  std::vector<std::string> repeated;
  for (const auto& [key, count] : tablesOfKey) {
    if (count > 1) repeated.push_back(key);
  }
  EXPECT_THAT(repeated, ::testing::UnorderedElementsAre("main.flag.insecure", "net.flag.insecure", "set.insecure",
                                                        "set.hint.insecure", "set.ok.insecure",
                                                        "conn2.fw.flag.port", "conn.409hint"));
}

TEST(Catalogue, SecondV3CliTableReplacesEarlierEntries) {
  const auto tables = sourceTables();
  ASSERT_EQ(tables.size(), 28u);
  const auto overrides = parseTable(tables[25].json);
  ASSERT_EQ(overrides.size(), 7u);
  for (const auto& row : overrides) {
    // The row of the key in the last earlier table that defines it.
    std::optional<Texts> earlier;
    std::string_view earlierUnit;
    for (std::size_t i = 0; i < 25; ++i) {
      for (const auto& candidate : parseTable(tables[i].json)) {
        if (candidate.key != row.key) continue;
        earlier = candidate.texts;
        earlierUnit = tables[i].unit;
      }
    }
    ASSERT_TRUE(earlier.has_value()) << row.key << " is not defined before its replacement";
    EXPECT_THAT(std::string(earlierUnit), ::testing::AnyOf("messages", "messages_main", "messages_net")) << row.key;
    EXPECT_NE(earlier->at(1), row.texts[1]) << row.key;

    const Texts* merged = catalogue().find(row.key);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(*merged, row.texts) << row.key;
  }

  std::string before;
  for (const auto& row : parseTable(tables[0].json)) {
    if (row.key == "set.insecure") before = row.texts[1];
  }
  EXPECT_EQ(before, "Skip TLS verification");
  EXPECT_EQ(TL("en", "set.insecure"), "Plain ws:// (no TLS)");
}

TEST(Catalogue, QuotedTextsAreStoredByteForByte) {
  const auto fixture = boost::json::parse(readFixture("fixed_texts.json")).as_array();
  ASSERT_GT(fixture.size(), 300u);
  for (const auto& item : fixture) {
    const auto& row = item.as_array();
    const std::string key(row[0].as_string());
    const std::string lang(row[1].as_string());
    const Texts* texts = catalogue().find(key);
    ASSERT_NE(texts, nullptr) << key;
    EXPECT_EQ(texts->at(columnFor(lang)), std::string(row[2].as_string())) << key << " [" << lang << "]";
  }
}

TEST(Catalogue, PlaceholderReaderSeesVerbsInOrder) {
  EXPECT_EQ(placeholders("cron %s exit %d in %s"), (std::vector<std::string>{"s", "d", "s"}));
  EXPECT_EQ(placeholders("100%% of %[1]q, %-8v and %.2f%"),
            (std::vector<std::string>{"[1]q", "v", "f", "<end>"}));
  EXPECT_TRUE(placeholders("Plain ws:// (no TLS)").empty());
}

TEST(Catalogue, EveryTranslationHasTheEnglishPlaceholders) {
  for (const auto& entry : catalogue().entries()) {
    const std::string& english = entry.texts[columnFor("en")];
    EXPECT_FALSE(english.empty()) << entry.key;
    const auto wanted = placeholders(english);
    for (const std::string_view lang : {"tr", "ja", "zh"}) {
      const std::string& text = entry.texts[columnFor(lang)];
      if (text.empty()) continue;
      EXPECT_EQ(placeholders(text), wanted) << entry.key << " [" << lang << "]: " << text;
    }
  }
}

TEST(Catalogue, KeysLookedUpByThisSystemAreTranslated) {
  // Deploy events, screen errors, update and connection messages reach the
  // user in every language; the remaining keys serve only the command-line
  // tools and carry their English text, which every language falls back to.
  const std::vector<std::string_view> translated{"apps.", "scr.", "upd.", "conn."};
  std::size_t full = 0;
  for (const auto& entry : catalogue().entries()) {
    const bool wanted = std::any_of(translated.begin(), translated.end(),
                                    [&](std::string_view prefix) { return entry.key.starts_with(prefix); });
    for (const std::string_view lang : {"tr", "ja", "zh"}) {
      EXPECT_EQ(entry.texts[columnFor(lang)].empty(), !wanted) << entry.key << " [" << lang << "]";
    }
    full += wanted ? 1 : 0;
  }
  EXPECT_EQ(full, 106u + 11u + 7u + 4u);
}

TEST(Catalogue, ParseTableSkipsMalformedRows) {
  const auto rows = parseTable(R"([["a.b","1","2","3","4"], ["short","x"], 7, ["c.d","","e","",""]])");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "a.b");
  EXPECT_EQ(rows[0].texts, (Texts{"1", "2", "3", "4"}));
  EXPECT_EQ(rows[1].key, "c.d");
  EXPECT_TRUE(parseTable("not json").empty());
  EXPECT_TRUE(parseTable(R"({"a.b": ["1","2","3","4"]})").empty());
}

TEST(Catalogue, LaterTablesWinTheMerge) {
  const std::vector<std::vector<Entry>> tables{
      {{"b.key", {"1", "2", "3", "4"}}, {"a.key", {"", "first", "", ""}}},
      {{"a.key", {"", "second", "", ""}}}};
  const Catalogue merged(tables);
  ASSERT_EQ(merged.entries().size(), 2u);
  EXPECT_EQ(merged.entries()[0].key, "a.key");
  EXPECT_EQ(merged.find("a.key")->at(1), "second");
  EXPECT_EQ(merged.find("b.key")->at(3), "4");
  EXPECT_EQ(merged.find("c.key"), nullptr);
  EXPECT_EQ(merged.find("a"), nullptr);

  // The lookup rule serves any catalogue, not only the shared one.
  const base::Arg one[] = {base::Arg(1)};
  EXPECT_EQ(lookup(merged, "tr", "a.key", {}), "second");
  EXPECT_EQ(lookup(merged, "zh", "b.key", {}), "4");
  EXPECT_EQ(lookup(merged, "ja", "c.key %d", one), "c.key %d");
}

}  // namespace
}  // namespace i18n::detail
