#include "catalogue.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>

#include "source_tables.hpp"

namespace i18n::detail {

std::vector<Entry> parseTable(std::string_view json) {
  std::vector<Entry> rows;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(json, ec);
  const auto* list = ec ? nullptr : doc.if_array();
  if (list == nullptr) return rows;
  rows.reserve(list->size());
  for (const auto& item : *list) {
    const auto* row = item.if_array();
    if (row == nullptr || row->size() != 5 ||
        !std::all_of(row->begin(), row->end(), [](const auto& cell) { return cell.is_string(); })) {
      continue;
    }
    Entry entry{std::string((*row)[0].get_string()), {}};
    for (std::size_t column = 0; column < entry.texts.size(); ++column) {
      entry.texts[column] = std::string((*row)[column + 1].get_string());
    }
    rows.push_back(std::move(entry));
  }
  return rows;
}

Catalogue::Catalogue(std::span<const std::vector<Entry>> tables) {
  std::map<std::string, Texts, std::less<>> merged;
  for (const auto& table : tables) {
    for (const auto& entry : table) merged.insert_or_assign(entry.key, entry.texts);
  }
  entries_.reserve(merged.size());
  for (auto& [key, texts] : merged) entries_.push_back(Entry{key, std::move(texts)});
}

const Texts* Catalogue::find(std::string_view key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &it->texts;
}

const Catalogue& catalogue() {
  static const Catalogue merged = [] {
    std::vector<std::vector<Entry>> tables;
    for (const auto& source : sourceTables()) tables.push_back(parseTable(source.json));
    return Catalogue(tables);
  }();
  return merged;
}

}  // namespace i18n::detail
