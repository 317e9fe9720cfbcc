#pragma once
// The shared message catalogue: user-facing texts by dotted key in Turkish,
// English, Japanese and Chinese, and the process-wide interface language.
//
// Lookups never fail: an unknown key gives the key itself (unformatted), an
// unsupported language reads English, an empty translation falls back to the
// English text. Safe to call from any thread at any time.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/sprintf.hpp"

namespace i18n {

// Column index of a language in every catalogue row: "tr" 0, "en" 1, "ja" 2,
// "zh" 3; any other code (also upper case) the English column. Other
// catalogues of the process choose their column with this as well.
std::size_t columnFor(std::string_view lang);

// The current interface language: "tr", "en", "ja" or "zh". Detected from the
// environment (Detect("")) when the process starts.
std::string_view Current();

// Makes `lang` the current language when Normalize accepts it; otherwise
// changes nothing.
void Set(std::string_view lang);

// "tr", "en", "ja", "zh" for a language or locale text such as " EN-us",
// "zh_Hant_TW" or "ja_JP.UTF-8@x"; empty when it names none of them.
std::string_view Normalize(std::string_view value);

// The language for a preference: the preference when Normalize accepts it,
// else from QUARNO_LANG, LC_ALL, LC_MESSAGES and LANG, else "en". Never empty.
std::string_view Detect(std::string_view preference);

// The text of `key` in `lang`, formatted printf-style (Go verbs) when there
// are arguments and returned as stored when there are none.
std::string vTL(std::string_view lang, std::string_view key, std::span<const base::Arg> args);

template <class... A>
std::string TL(std::string_view lang, std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vTL(lang, key, {});
  } else {
    const base::Arg list[] = {base::Arg(args)...};
    return vTL(lang, key, list);
  }
}

// TL in the current language.
template <class... A>
std::string T(std::string_view key, const A&... args) {
  return TL(Current(), key, args...);
}

}  // namespace i18n
