#pragma once
// The merged, immutable message catalogue.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace i18n::detail {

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

  const Texts* find(std::string_view key) const;
  // Sorted by key.
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Built from the compiled-in source tables on first use; never changes afterwards.
const Catalogue& catalogue();

}  // namespace i18n::detail
