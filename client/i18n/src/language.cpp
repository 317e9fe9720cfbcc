#include "language.hpp"

#include <array>
#include <atomic>
#include <cstdlib>

#include "base/strings.hpp"
#include "i18n/i18n.hpp"

namespace i18n {
namespace {

constexpr std::array<std::string_view, 4> kColumns{"tr", "en", "ja", "zh"};
constexpr std::size_t kEnglish = 1;

std::atomic<std::size_t>& currentColumn() {
  // A function-local static: whichever caller comes first, even from another
  // unit's static initialiser, finds it detected.
  static std::atomic<std::size_t> column{columnFor(Detect(""))};
  return column;
}

// The language is taken from the environment as the process starts, not at
// the first lookup, which may come after the program changed its environment.
[[maybe_unused]] const bool kDetectedAtStart = (currentColumn(), true);

}  // namespace

std::size_t columnFor(std::string_view lang) {
  for (std::size_t column = 0; column < kColumns.size(); ++column) {
    if (kColumns[column] == lang) return column;
  }
  return kEnglish;
}

std::string_view Current() { return kColumns[currentColumn().load(std::memory_order_relaxed)]; }

void Set(std::string_view lang) {
  const std::string_view code = Normalize(lang);
  if (!code.empty()) currentColumn().store(columnFor(code), std::memory_order_relaxed);
}

std::string_view Normalize(std::string_view value) {
  std::string text = base::toLowerASCII(base::trimSpace(value));
  if (const auto cut = text.find_first_of("_-.@"); cut != std::string::npos) text.resize(cut);
  for (const std::string_view code : kColumns) {
    if (text == code) return code;
  }
  return {};
}

bool isNeutralLocale(std::string_view value) {
  const std::string text = base::toUpperASCII(base::trimSpace(value));
  return text == "C" || text == "POSIX" || text.starts_with("C.");
}

std::string_view Detect(std::string_view preference) {
  if (const auto code = Normalize(preference); !code.empty()) return code;
  constexpr std::string_view kOwnVariable = "QUARNO_LANG";
  for (const std::string_view name : {kOwnVariable, std::string_view("LC_ALL"),
                                      std::string_view("LC_MESSAGES"), std::string_view("LANG")}) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr || *raw == '\0') continue;
    if (const auto code = Normalize(raw); !code.empty()) return code;
    // A real locale in a language we lack means English; the product's own
    // variable naming an unknown language, or a neutral locale, says nothing.
    if (name != kOwnVariable && !isNeutralLocale(raw)) return "en";
  }
  return "en";
}

}  // namespace i18n
