#pragma once
// Building blocks of the Go-verb formatter: UTF-8 as Go decodes it, Go's
// string quoting and Go's float conversions. Internal to base.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::textfmt {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // 0 only for empty input
};

// One rune from the front of `s`. Invalid or truncated sequences, surrogates
// and overlong forms give (kRuneError, 1), so every byte is consumed.
DecodedRune decodeRune(std::string_view s);

// Number of runes in `s`, each invalid byte counting as one.
std::size_t runeCount(std::string_view s);

// UTF-8 of `r`; invalid code points (surrogates, beyond kMaxRune) as U+FFFD.
void appendRune(std::string& out, char32_t r);

// Graphic by Go's definition: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool isPrint(char32_t r);

// Go's strconv.Quote (quote '"') and QuoteRune (quote '\''); with asciiOnly
// like QuoteToASCII.
void appendQuoted(std::string& out, std::string_view s, char quote, bool asciiOnly);
void appendQuotedRune(std::string& out, char32_t r, bool asciiOnly);

// Go's strconv.CanBackquote.
bool canBackquote(std::string_view s);

// Go's strconv.AppendFloat for the formats b e E f g G x X; prec < 0 means
// the fewest digits that read back as the same value. bitSize is 32 or 64.
void appendFloat(std::string& out, double v, char fmt, int prec, int bitSize);

}  // namespace base::textfmt
