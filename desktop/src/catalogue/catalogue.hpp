#pragma once
// The desktop's message catalogue: every text that the application object
// hands to the web interface, and every system notification, by dotted key
// in the interface language.
//
// It follows the shared catalogue's rule (i18n/catalogue.hpp): an unknown key
// gives the key itself, unformatted; "tr", "ja" and "zh" choose their column
// and any other code reads English; an empty text falls back to English; the
// text is formatted printf-style (Go verbs) only when there are arguments.
// Safe to call from any thread.
#include <span>
#include <string>
#include <string_view>

#include "base/sprintf.hpp"
#include "i18n/i18n.hpp"

namespace desktop {

std::string vtml(std::string_view lang, std::string_view key, std::span<const base::Arg> args);

template <class... A>
std::string tml(std::string_view lang, std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vtml(lang, key, {});
  } else {
    const base::Arg list[] = {base::Arg(args)...};
    return vtml(lang, key, list);
  }
}

// tml in the current interface language, the one i18n::Set stores; read at
// each call, so a change of language applies to the next text.
template <class... A>
std::string tm(std::string_view key, const A&... args) {
  return tml(i18n::Current(), key, args...);
}

}  // namespace desktop
