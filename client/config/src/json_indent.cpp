#include "config/json_indent.hpp"

#include "json_tokens.hpp"

namespace config {

base::Result<std::string> IndentJSON(std::string_view text) { return detail::indentJSON(text); }

}  // namespace config
