#pragma once
// The catalogue's source tables as compiled into the program, in merge order.
// Each is a JSON array of rows ["key", "tr", "en", "ja", "zh"].
#include <cstddef>
#include <span>
#include <string_view>

namespace i18n::detail {

struct SourceTable {
  std::string_view unit;  // the table's unit; one unit may hold two tables
  std::string_view file;  // its data file under client/i18n/data
  std::string_view json;
  std::size_t entries;    // checked against the file when it is embedded
};

std::span<const SourceTable> sourceTables();

}  // namespace i18n::detail
