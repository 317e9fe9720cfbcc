#pragma once
// The machinery of a message catalogue, shared by every catalogue of the
// process (this unit's own, `T`, and the desktop's, `tm`): source tables of
// rows ["key", "tr", "en", "ja", "zh"] compiled into the program as JSON
// (qn_embed_catalogue in embed_catalogue.cmake), their merge into one
// immutable table, and the one lookup rule that all of them follow.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.hpp"

namespace i18n {

// One source table as compiled into the program.
struct SourceTable {
  std::string_view unit;  // the table's unit; one unit may hold two tables
  std::string_view file;  // its data file
  std::string_view json;
  std::size_t entries;  // checked against the file when it is embedded
};

// The four texts of a key, in the column order tr, en, ja, zh.
using Texts = std::array<std::string, 4>;

struct Entry {
  std::string key;
  Texts texts;
};

// Rows of one source table, in file order. A row that is not five strings is
// skipped; text that is not JSON gives no rows.
std::vector<Entry> parseTable(std::string_view json);

class Catalogue {
 public:
  // Merges the tables in order; a later entry replaces an earlier one with the same key.
  explicit Catalogue(std::span<const std::vector<Entry>> tables);
  // The same over compiled-in tables, in their order.
  static Catalogue merge(std::span<const SourceTable> sources);

  const Texts* find(std::string_view key) const;
  // Sorted by key.
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The lookup of every catalogue: an unknown key gives the key itself,
// unformatted; the column is chosen by columnFor (i18n.hpp); an empty text
// falls back to the English one; the text is formatted printf-style (Go
// verbs) only when there are arguments, so a "%" stays as stored without them.
std::string lookup(const Catalogue& catalogue, std::string_view lang, std::string_view key,
                   std::span<const base::Arg> args);

// The placeholders of a format as the formatter reads them, in order: the
// argument index (when explicit), a star width or precision, and the verb;
// "%%" is a literal and no placeholder; a format that ends inside a
// placeholder gives "<end>" last. Translations of one key must agree on these.
std::vector<std::string> placeholders(std::string_view format);

}  // namespace i18n
