#pragma once
// A page of the test's own for the window: index.html and page.js.
#include <optional>
#include <string_view>

#include "shell/gtk_shell.hpp"

namespace shelltest {

inline shell::AssetLookup testPage(std::string_view index, std::string_view script) {
  return [index, script](std::string_view path) -> std::optional<std::string_view> {
    if (path == "index.html") return index;
    if (path == "page.js") return script;
    return std::nullopt;
  };
}

}  // namespace shelltest
