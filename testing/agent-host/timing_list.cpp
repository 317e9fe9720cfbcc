#include "timing_list.hpp"

#include "base/sprintf.hpp"
#include "base/strings.hpp"

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (auto item = base::trimSpace(text.substr(0, comma)); !item.empty()) out.emplace_back(item);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

base::Result<TimingList> parseTimingList(std::string_view flag, std::string_view text,
                                         const std::function<bool(std::string_view)>& known) {
  TimingList out;
  for (const auto& item : splitList(text)) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || !known(std::string_view(item).substr(0, eq))) {
      return base::fail(std::string(flag) + ": bilinmeyen ayar: " + item);
    }
    auto d = base::parseDuration(std::string_view(item).substr(eq + 1));
    if (!d) return base::fail(base::errorf("%s: %w", std::string(flag), d.error()));
    out.emplace_back(item.substr(0, eq), *d);
  }
  return out;
}
