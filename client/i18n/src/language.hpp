#pragma once
#include <string_view>

namespace i18n {

// True for the locales that say nothing about a language: "C", "POSIX" and
// "C.<encoding>", in any case and with surrounding blanks.
bool isNeutralLocale(std::string_view value);

}  // namespace i18n
