#pragma once
// Splitting a JSON object into its top-level entries and re-indenting JSON,
// on top of Boost.JSON's tokenizer. Numbers keep their exact text; strings
// are written with the same escapes as every other JSON text of the program.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace config::detail {

struct Entry {
  std::string key;  // decoded
  std::string raw;  // the value as compact JSON
};

// The top-level entries of one JSON object, in order. Fails with "json nesnesi
// degil" when the text is not an object, "nesneden sonra veri var" when more
// than white space follows it, or the tokenizer's own syntax error.
base::Result<std::vector<Entry>> parseObject(std::string_view text);

// Re-indents a JSON text: two spaces per level, one entry per line, ": "
// after keys, empty containers kept as {} and [], no trailing newline.
base::Result<std::string> indentJSON(std::string_view text);

// Appends `s` as a JSON string with the program's escapes.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace config::detail
