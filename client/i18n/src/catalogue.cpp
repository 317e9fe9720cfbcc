#include "catalogue.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>

#include "source_tables.hpp"

namespace i18n {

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

Catalogue Catalogue::merge(std::span<const SourceTable> sources) {
  std::vector<std::vector<Entry>> tables;
  tables.reserve(sources.size());
  for (const auto& source : sources) tables.push_back(parseTable(source.json));
  return Catalogue(tables);
}

const Texts* Catalogue::find(std::string_view key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &it->texts;
}

std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::string directive;
    std::size_t j = i + 1;
    while (j < text.size() && std::string_view("+-# 0").find(text[j]) != std::string_view::npos) ++j;
    auto argIndex = [&] {
      if (j < text.size() && text[j] == '[') {
        const auto close = text.find(']', j);
        if (close == std::string_view::npos) return;
        directive += text.substr(j, close - j + 1);
        j = close + 1;
      }
    };
    auto number = [&] {
      argIndex();
      if (j < text.size() && text[j] == '*') {
        directive += '*';
        ++j;
      }
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    };
    number();
    if (j < text.size() && text[j] == '.') {
      ++j;
      number();
    }
    argIndex();
    if (j >= text.size()) {
      found.push_back(directive + "<end>");
      break;
    }
    if (text[j] != '%') found.push_back(directive + text[j]);
    i = j;
  }
  return found;
}

namespace detail {

const Catalogue& catalogue() {
  static const Catalogue merged = Catalogue::merge(sourceTables());
  return merged;
}

}  // namespace detail
}  // namespace i18n
