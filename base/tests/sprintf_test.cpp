// Expected texts are what Go's fmt.Sprintf prints for the same format and
// value (Go's int is 64 bits; a C++ int is named "int" and an int64_t "int64").
#include "base/sprintf.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace {

using base::sprintf;
using namespace std::chrono_literals;

struct Case {
  std::string format;
  std::string got;
  std::string want;
};

template <class... A>
Case c(const char* format, std::string want, const A&... args) {
  return {format, sprintf(format, args...), std::move(want)};
}

void expectAll(std::initializer_list<Case> cases) {
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << "format " << k.format;
}

std::string zeroFill(const std::string& prefix, int width, const std::string& suffix) {
  return prefix + std::string(static_cast<std::size_t>(width) - suffix.size(), '0') + suffix;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Sprintf, StringsWidthPrecisionAndHex) {
  expectAll({
      c("%s", "abc", "abc"),
      c("%v", "abc", "abc"),
      c("%x", "616263", "abc"),
      c("%X", "FFF00FFF", "\xff\xf0\x0f\xff"),
      c("% x", "78 79 7a", "xyz"),
      c("%#x", "0x78797a", "xyz"),
      c("%# X", "0X78 0X79 0X7A", "xyz"),
      c("%x", "", ""),
      c("%# x", "", ""),
      c("%5s", "  abc", "abc"),
      c("%2s", " \u263a", "\u263a"),
      c("%-5s", "abc  ", "abc"),
      c("%05s", "00abc", "abc"),
      c("%0-5s", "abc  ", "abc"),
      c("%5s", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"),
      c("%.5s", "abcde", "abcdefghijklmnopqrstuvwxyz"),
      c("%.0s", "", "日本語日本語"),
      c("%.5s", "日本語日本", "日本語日本語"),
      c("%.10s", "日本語日本語", "日本語日本語"),
      c("%20.5s", "               qwert", "qwertyuiop"),
      c("%-20.5s", "qwert               ", "qwertyuiop"),
      c("%.5x", "6162636465", "abcdefghijklmnopqrstuvwxyz"),
      c("%.1x", "e6", "日本語"),
      c("%2x", "  ", ""),
      c("% 02x", "00", ""),
      c("%-02x", "  ", ""),
      c("%#8x", "    0xab", "\xab"),
      c("%#08x", "00000xab", "\xab"),
      c("% 010x", "00000ab cd", "\xab\xcd"),
      c("%# 010x", "00xab 0xcd", "\xab\xcd"),
      c("%# -010X", "0XAB 0XCD ", "\xab\xcd"),
      c("%#v", "\"foo\"", "foo"),
      c("%T", "string", "x"),
  });
}

TEST(Sprintf, QuotedStrings) {
  expectAll({
      c("%q", R"("")", ""),
      c("%#q", "``", ""),
      c("%q", R"("\"")", "\""),
      c("%#q", "`\"`", "\""),
      c("%q", "\"`\"", "`"),
      c("%#q", "\"`\"", "`"),
      c("%q", R"("\n")", "\n"),
      c("%#q", R"("\n")", "\n"),
      c("%q", R"("\\n")", R"(\n)"),
      c("%#q", R"(`\n`)", R"(\n)"),
      c("%q", R"("日本語")", "日本語"),
      c("%+q", R"("\u65e5\u672c\u8a9e")", "日本語"),
      c("%#+q", "`日本語`", "日本語"),
      c("%q", R"("\a\b\f\n\r\t\v\"\\")", "\a\b\f\n\r\t\v\"\\"),
      c("% q", R"("☺")", "☺"),
      c("%+q", R"("\u263a")", "☺"),
      c("%10q", R"(       "⌘")", "⌘"),
      c("%+10q", R"(  "\u2318")", "⌘"),
      c("%-10q", R"("⌘"       )", "⌘"),
      c("%010q", R"(0000000"⌘")", "⌘"),
      c("%-010q", R"("⌘"       )", "⌘"),
      c("%#8q", R"(    "\n")", "\n"),
      c("%#-8q", "`\t`     ", "\t"),
      c("%q", R"("abc\xffdef")", "abc\xff" "def"),
      c("%#q", R"("abc\xffdef")", "abc\xff" "def"),
      c("%q", R"("\U0010ffff")", "\U0010ffff"),
      c("%#q", "`\U0010ffff`", "\U0010ffff"),
      c("%q", R"("\x00\x7f\u00a0\u00ad")", std::string("\0\x7f\u00a0\u00ad", 6)),
      c("%q", R"("\xed\xa0\x80")", "\xed\xa0\x80"),  // an encoded surrogate is not UTF-8
      c("%q", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"),
      c("%#q", R"("\ufeff")", "\ufeff"),
      c("%08q", R"(000"abc")", "abc"),
      c("%.5q", R"("abcde")", "abcdefghijklmnopqrstuvwxyz"),
      c("%.3q", R"("日本語")", "日本語日本語"),
      c("%10.1q", R"(       "日")", "日本語日本語"),
  });
  EXPECT_EQ(base::quote("tab\there \"q\" ü \x01"), R"("tab\there \"q\" ü \x01")");
}

TEST(Sprintf, Bytes) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  const std::vector<std::uint8_t> small{1, 11, 111};
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> abcd{0xab, 0xcd};
  expectAll({
      c("%s", "abc", abc),
      c("%q", R"("abc")", abc),
      c("%x", "616263", abc),
      c("%# X", "0X61 0X62 0X63", abc),
      c("%5s", "  abc", abc),
      c("%.2s", "ab", abc),
      c("%v", "[97 98 99]", abc),
      c("%d", "[1 11 111]", small),
      c("%6v", "[     1     11    111]", small),
      c("%06v", "[000001 000011 000111]", small),
      c("%-6v", "[1      11     111   ]", small),
      c("%#v", "[]byte{0x1, 0xb, 0x6f}", small),
      c("%#6v", "[]byte{   0x1,    0xb,   0x6f}", small),
      c("%#-6v", "[]byte{0x1   , 0xb   , 0x6f  }", small),
      c("% v", "[ 1  11  111]", small),
      c("%+d", "[+1 +11 +111]", small),
      c("%b", "[1100001 1100010 1100011]", abc),
      c("%c", "[a b c]", abc),
      c("%o", "[141 142 143]", abc),
      c("%U", "[U+0061 U+0062 U+0063]", abc),
      c("%012v", "[]", empty),
      c("%2x", "  ", empty),
      c("% 10x", "     ab cd", abcd),
      c("%t", "[%!t(uint8=171) %!t(uint8=205)]", abcd),
      c("%☠", "[%!☠(uint8=171) %!☠(uint8=205)]", abcd),
      c("%T", "[]uint8", abc),
  });
  EXPECT_EQ(sprintf("%s|%x", base::asBytes("hi"), base::asBytes("hi")), "hi|6869");
}

TEST(Sprintf, Runes) {
  expectAll({
      c("%c", "x", 'x'),
      c("%c", "ä", 0xe4),
      c("%c", "本", 0x672c),
      c("%c", "日", U'日'),
      c("%.0c", "⌘", U'⌘'),
      c("%3c", "  ⌘", U'⌘'),
      c("%-3c", "⌘  ", U'⌘'),
      c("%20c", "                   x", 'x'),
      c("%c", "\ufffd", std::uint64_t{0x100000000}),
      c("%c", "\ufffd", -1),
      c("%c", "\ufffd", 0xDC80),
      c("%c", "\ufffd", 0x110000),
      c("%q", R"('\x00')", 0u),
      c("%q", R"('"')", '"'),
      c("%q", R"('\'')", '\''),
      c("%q", "'`'", '`'),
      c("%q", "'ÿ'", U'ÿ'),
      c("%+q", R"('\u00ff')", U'ÿ'),
      c("%q", R"('\n')", '\n'),
      c("%+q", R"('\u263a')", U'☺'),
      c("%010q", "0000000'⌘'", U'⌘'),
      c("%-010q", "'⌘'       ", U'⌘'),
      c("%q", R"('\u0e00')", U'\U00000e00'),
      c("%q", R"('\U0010ffff')", U'\U0010ffff'),
      c("%q", "'\ufffd'", std::int32_t{-1}),
      c("%q", "'\ufffd'", std::int64_t{0xFFFFFFFFF}),
      c("%U", "U+0000", 0),
      c("%U", "U+FFFFFFFFFFFFFFFF", -1),
      c("%#U", "U+000A", '\n'),
      c("%+U", "U+0078", 'x'),
      c("%# U", "U+0078 'x'", 'x'),
      c("%#.2U", "U+0078 'x'", 'x'),
      c("%#U", "U+263A '☺'", U'☺'),
      c("%#U", "U+1D6C2 '𝛂'", U'\U0001D6C2'),
      c("%#14.6U", "  U+002318 '⌘'", U'⌘'),
      c("%#-014.6U", "U+002318 '⌘'  ", U'⌘'),
      c("%v", "120", 'x'),
      c("%d", "%!d(string=x)", "x"),
  });
  EXPECT_EQ(sprintf("%.68U", 42u), zeroFill("U+", 68, "2A"));
  EXPECT_EQ(sprintf("%#.68U", U'日'), zeroFill("U+", 68, "65E5") + " '日'");
}

TEST(Sprintf, Integers) {
  expectAll({
      c("%d", "12345", 12345),
      c("%v", "12345", 12345),
      c("%+v", "12345", 12345),
      c("%d", "-12345", -12345),
      c("%d", "255", std::uint8_t{255}),
      c("%d", "65535", std::uint16_t{65535}),
      c("%d", "4294967295", std::uint32_t{4294967295u}),
      c("%d", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()),
      c("%d", "-128", std::int8_t{-128}),
      c("%d", "-32768", std::int16_t{-32768}),
      c("%d", "-2147483648", std::numeric_limits<std::int32_t>::min()),
      c("%d", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()),
      c("%.d", "", 0),
      c("%.0d", "", 0),
      c("%6.0d", "      ", 0),
      c("%06.0d", "      ", 0),
      c("% d", " 12345", 12345),
      c("%+d", "+12345", 12345),
      c("%+d", "-12345", -12345),
      c("%b", "111", 7),
      c("%b", "-110", -6),
      c("%#b", "0b111", 7),
      c("%#b", "-0b110", -6),
      c("%b", "11111111111111111111111111111111", std::numeric_limits<std::uint32_t>::max()),
      c("%o", "1234", 01234),
      c("%o", "-1234", -01234),
      c("%#o", "01234", 01234),
      c("%#o", "-01234", -01234),
      c("%O", "0o1234", 01234),
      c("%O", "-0o1234", -01234),
      c("%o", "1777777777777777777777", std::numeric_limits<std::uint64_t>::max()),
      c("%#X", "0X0", 0),
      c("%x", "12abcdef", 0x12abcdef),
      c("%X", "12ABCDEF", 0x12abcdef),
      c("%X", "FFFFFFFFFFFFFFFF", std::numeric_limits<std::uint64_t>::max()),
      c("%x", "-ff", -255),
      c("%.20b", "00000000000000000111", 7),
      c("%10d", "     12345", 12345),
      c("%10d", "    -12345", -12345),
      c("%+10d", "    +12345", 12345),
      c("%010d", "0000012345", 12345),
      c("%010d", "-000012345", -12345),
      c("%20.8d", "            00001234", 1234),
      c("%20.8d", "           -00001234", -1234),
      c("%020.8d", "            00001234", 1234),
      c("%-20.8d", "00001234            ", 1234),
      c("%-20.8d", "-00001234           ", -1234),
      c("%-#20.8x", "0x01234abc          ", 0x1234abc),
      c("%-#20.8X", "0X01234ABC          ", 0x1234abc),
      c("%-#20.8o", "00001234            ", 01234),
      c("%#v", "0xffffffffffffffff", std::numeric_limits<std::uint64_t>::max()),
      c("%#v", "1000000000", 1000000000),
      c("%T", "int", 1),
      c("%T", "int64", std::int64_t{1}),
      c("%6T", " uint8", std::uint8_t{0}),
  });
  EXPECT_EQ(sprintf("%b", std::numeric_limits<std::int64_t>::min()), zeroFill("-1", 63, ""));
  EXPECT_EQ(sprintf("%068d", 1), zeroFill("", 68, "1"));
  EXPECT_EQ(sprintf("%068d", -1), zeroFill("-", 67, "1"));
  EXPECT_EQ(sprintf("%#.68x", 42), zeroFill("0x", 68, "2a"));
  EXPECT_EQ(sprintf("%.68d", -42), zeroFill("-", 68, "42"));
  EXPECT_EQ(sprintf("%+.68d", 42), zeroFill("+", 68, "42"));
  EXPECT_EQ(sprintf("% .68d", 42), zeroFill(" ", 68, "42"));
}

TEST(Sprintf, Floats) {
  expectAll({
      c("%+.3e", "+0.000e+00", 0.0),
      c("%+.3e", "+1.000e+00", 1.0),
      c("%+.3x", "+0x0.000p+00", 0.0),
      c("%+.3x", "+0x1.000p+00", 1.0),
      c("%+.3f", "-1.000", -1.0),
      c("%+.3F", "-1.000", -1.0),
      c("%+.3F", "-1.000", -1.0f),
      c("%+07.2f", "+001.00", 1.0),
      c("%+07.2f", "-001.00", -1.0),
      c("%-07.2f", "1.00   ", 1.0),
      c("%-07.2f", "-1.00  ", -1.0),
      c("%+-07.2f", "+1.00  ", 1.0),
      c("%+10.2f", "     +1.00", 1.0),
      c("% .3E", "-1.000E+00", -1.0),
      c("% .3e", " 1.000e+00", 1.0),
      c("% .3X", "-0X1.000P+00", -1.0),
      c("% .3x", " 0x1.000p+00", 1.0),
      c("%+.3g", "+0", 0.0),
      c("%+.3g", "+1", 1.0),
      c("%+.3g", "-1", -1.0),
      c("% .3g", " 1", 1.0),
      c("%b", "8388608p-23", 1.0f),
      c("%b", "4503599627370496p-52", 1.0),
      c("%b", "0p-1074", 0.0),
      c("%#g", "1.00000e-323", 1e-323),
      c("%#g", "-1.00000", -1.0),
      c("%#g", "1.10000", 1.1),
      c("%#g", "123456.", 123456.0),
      c("%#g", "1.234567e+06", 1234567.0),
      c("%#g", "1.23000e+06", 1230000.0),
      c("%#g", "1.00000e+06", 1000000.0),
      c("%#.0f", "1.", 1.0),
      c("%#.0e", "1.e+00", 1.0),
      c("%#.0x", "0x1.p+00", 1.0),
      c("%#.0g", "1.", 1.0),
      c("%#.0g", "1.e+06", 1100000.0),
      c("%#.4f", "1.0000", 1.0),
      c("%#.4e", "1.0000e+00", 1.0),
      c("%#.4x", "0x1.0000p+00", 1.0),
      c("%#.4g", "1.000", 1.0),
      c("%#.4g", "1.000e+05", 100000.0),
      c("%#.4g", "0.1230", 0.123),
      c("%#.4g", "10.20", 10.2),
      c("%#.4g", "0.000", 0.0),
      c("%#.4g", "0.01200", 0.012),
      c("%#.0x", "0x1.p+07", 123.0),
      c("%#.4x", "0x1.ec00p+06", 123.0),
      c("%#.4g", "123.0", 123.0),
      c("%#.4g", "1.230e+05", 123000.0),
      c("%#9.4g", "    1.000", 1.0),
      c("%#b", "4503599627370496p-52", 1.0),
      c("%.4b", "-4503599627370496p-52", -1.0),
      c("%f", "+Inf", kInf),
      c("%.1f", "-Inf", -kInf),
      c("% f", " NaN", kNaN),
      c("%20f", "                +Inf", kInf),
      c("% 20F", "                 Inf", kInf),
      c("% 20e", "                -Inf", -kInf),
      c("%20e", "                 NaN", kNaN),
      c("% +20E", "                +NaN", kNaN),
      c("% -20g", " NaN                ", kNaN),
      c("%+020e", "                +Inf", kInf),
      c("%-020E", "NaN                 ", kNaN),
      c("%e", "1.000000e+00", 1.0),
      c("%e", "1.234568e+06", 1234.5678e3),
      c("%e", "1.234568e-05", 1234.5678e-8),
      c("%e", "-1.000000e-09", -1e-9),
      c("%f", "1234567.800000", 1234.5678e3),
      c("%f", "0.000012", 1234.5678e-8),
      c("%f", "-0.000000", -1e-9),
      c("%g", "1.2345678e+06", 1234.5678e3),
      c("%g", "1.2345678e+06", 1234.5678e3f),
      c("%g", "1.2345678e-05", 1234.5678e-8),
      c("%g", "-7", -7.0),
      c("%g", "-1e-09", -1e-9),
      c("%g", "-1e-09", -1e-9f),
      c("%G", "1.2345678E+06", 1234.5678e3),
      c("%G", "-1E-09", -1e-9),
      c("%20.6e", "        1.234500e+03", 1.2345e3),
      c("%20e", "        1.234500e-03", 1.2345e-3),
      c("%20.8e", "      1.23450000e+03", 1.2345e3),
      c("%20f", "         1234.567890", 1.23456789e3),
      c("%20f", "            0.001235", 1.23456789e-3),
      c("%20f", "  12345678901.234568", 12345678901.23456789),
      c("%-20f", "1234.567890         ", 1.23456789e3),
      c("%20.8f", "          0.00123457", 1.23456789e-3),
      c("%g", "1234.56789", 1.23456789e3),
      c("%g", "0.00123456789", 1.23456789e-3),
      c("%g", "1.23456789e+20", 1.23456789e20),
      c("%v", "1.2345678", 1.2345678),
      c("%v", "1.2345678", 1.2345678f),
      c("%v", "1e+06", 1e6),
      c("%v", "123456", 123456.0),
      c("%v", "1e-05", 0.00001),
      c("%v", "0.0001", 0.0001),
      c("%v", "0.1", 0.1),
      c("%v", "0.30000000000000004", 0.1 + 0.2),
      c("%v", "-0", -0.0),
      c("%.2v", "1.2", 1.2345),
      c("%#v", "1", 1.0),
      c("%#v", "1e+06", 1000000.0),
      c("%#v", "1e+06", 1000000.0f),
      c("%.2f", "1.00", 1.0),
      c("% .2f", " 1.00", 1.0),
      c("%07.2f", "0001.00", 1.0),
      c("% 07.2f", " 001.00", 1.0),
      c("% +07.2f", "+001.00", 1.0),
      c("%-05.1f", "1.0  ", 1.0),
      c("%.0f", "2", 2.5),  // ties go to even
      c("%.1f", "0.1", 0.15),  // 0.15 is a little below its decimal text
      c("%.3g", "1e+05", 100000.0),
      c("%.3g", "100", 100.0),
      c("%.5g", "123.46", 123.456),
      c("%.2g", "1.2e+02", 123.0),
      c("%.3g", "0.000123", 0.0001234),
      c("%x", "0x1.8p+00", 1.5),
      c("%X", "-0X1.8P+00", -1.5),
      c("%T", "float32", 1.0f),
  });
  EXPECT_EQ(sprintf("%.68f", 1.0), zeroFill("1.", 68, ""));
  EXPECT_EQ(sprintf("%.68f", -1.0), zeroFill("-1.", 68, ""));
  EXPECT_EQ(sprintf("%v", std::numeric_limits<double>::max()), "1.7976931348623157e+308");
  EXPECT_EQ(sprintf("%v", std::numeric_limits<double>::denorm_min()), "5e-324");
}

TEST(Sprintf, BoolsAndNil) {
  expectAll({
      c("%t", "true", true),
      c("%v", "false", false),
      c("%6t", "  true", true),
      c("%06t", "00true", true),
      c("%d", "%!d(bool=true)", true),
      c("%v", "<nil>", nullptr),
      c("%10v", "     <nil>", nullptr),
      c("%-10v", "<nil>     ", nullptr),
      c("%#v", "<nil>", nullptr),
      c("%s", "%!s(<nil>)", nullptr),
      c("%p", "%!p(<nil>)", nullptr),
      c("%T", "<nil>", nullptr),
      c("%-10T", "<nil>     ", nullptr),
      c("%s", "%!s(<nil>)", static_cast<const char*>(nullptr)),
  });
}

TEST(Sprintf, Durations) {
  expectAll({
      c("%v", "1m30s", 90s),
      c("%s", "1.5µs", 1500ns),
      c("%d", "90000000000", 90s),
      c("%q", R"("2h0m0s")", 2h),
      c("%x", "3173", 1s),
      c("%8v", "   100ms", 100ms),
      c("%#v", "1000000000", 1s),
      c("%t", "%!t(time.Duration=1000000000)", 1s),
      c("%w", "%!w(time.Duration=1000000000)", 1s),
      c("%T", "time.Duration", 1s),
      c("%d %v", "5 5s", 5, std::chrono::seconds(5)),
      c("", "%!(EXTRA time.Duration=1s)", 1s),
  });
}

TEST(Sprintf, Errors) {
  const base::Error boom("boom");
  expectAll({
      c("%v", "boom", boom),
      c("%s", "boom", boom),
      c("%+v", "boom", boom),
      c("%6s", "  boom", boom),
      c("%q", R"("boom")", boom),
      c("%x", "626f6f6d", boom),
      c("%d", "&{%!d(string=boom)}", boom),
      c("%5d", "&{%!d(string= boom)}", boom),
      c("%t", "&{%!t(string=boom)}", boom),
      c("%#v", R"(&errors.errorString{s:"boom"})", boom),
      c("%w", "%!w(*errors.errorString=&{boom})", boom),
      c("%+w", "%!w(*errors.errorString=&{s:boom})", boom),
      c("%T", "*errors.errorString", boom),
      c("", "%!(EXTRA *errors.errorString=boom)", boom),
      c("%w", "%!w(string=x)", "x"),
      c("%w", "%!w(int=1)", 1),
      c("%w", "%!w(<nil>)", nullptr),
  });
  const std::string pointer = sprintf("%p", boom);
  ASSERT_GT(pointer.size(), 2u);
  EXPECT_EQ(pointer.substr(0, 2), "0x");
}

TEST(Sprintf, MismatchMarkers) {
  expectAll({
      c("%d", "%!d(string=hello)", "hello"),
      c("%-10d", "%!d(string=hello     )", "hello"),
      c("%s", "%!s(int=5)", 5),
      c("%s", "%!s(float64=1.5)", 1.5),
      c("%☠", "%!☠(int=0)", 0),
      c("%☠", "%!☠(uint=0)", 0u),
      c("%☠", "%!☠(string=hello)", "hello"),
      c("%☠", "%!☠(float64=1.2345678)", 1.2345678),
      c("%☠", "%!☠(float32=1.2345678)", 1.2345678f),
      c("%p", "%!p(int=27)", 27),
      c("%z", "%!z(int64=1)", std::int64_t{1}),
      c("%d", "%!d(MISSING)"),
      c("%s %d", "hi %!d(MISSING)", "hi"),
      c("", "%!(EXTRA <nil>)", nullptr),
      c("", "%!(EXTRA int=2)", 2),
      c("no args", "no args%!(EXTRA string=hello)", "hello"),
      c("%d", "1%!(EXTRA string=x, int=2)", 1, "x", 2),
      c("%s %", "hello %!(NOVERB)", "hello"),
      c("%s %.2", "hello %!(NOVERB)", "hello"),
      c("%017091901790959340919092959340919017929593813360", "%!(NOVERB)%!(EXTRA int=0)", 0),
      c("%184467440737095516170v", "%!(NOVERB)%!(EXTRA int=0)", 0),
      c("%010.2", "%!(NOVERB)%!(EXTRA string=12345)", "12345"),
      c("%.", "%!.(int=3)", 3),
      c("%", "%!(NOVERB)"),
      c("100%%", "100%"),
      c("%5%", "%"),
      c("%\xff", "%!\ufffd(int=1)", 1),
      c("%!", "%!!(MISSING)"),
  });
}

TEST(Sprintf, ArgumentIndexes) {
  expectAll({
      c("%[1]d", "1", 1),
      c("%[2]d", "1", 2, 1),
      c("%[2]d %[1]d", "2 1", 1, 2),
      c("%[2]*[1]d", "    2", 2, 5),
      c("%6.2f", " 12.00", 12.0),
      c("%[3]*.[2]*[1]f", " 12.00", 12.0, 2, 6),
      c("%[1]*.[2]*[3]f", " 12.00", 6, 2, 12.0),
      c("%10f", " 12.000000", 12.0),
      c("%[1]*[3]f", " 12.000000", 10, 99, 12.0),
      c("%.6f", "12.000000", 12.0),
      c("%.[1]*[3]f", "12.000000", 6, 99, 12.0),
      c("%6.f", "    12", 12.0),
      c("%[1]*.[3]f", "    12", 6, 3, 12.0),
      c("%d %d %d %#[1]o %#o %#o", "11 12 13 013 014 015", 11, 12, 13),
      // %% takes no argument, so a bad index in front of it goes unreported.
      c("%[100]%", "%"),
      c("%[not a number]%", "%"),
      c("%[3]*% %d", "% 2", 1, 2),
      c("%[d", "%!d(BADINDEX)", 2, 1),
      c("%]d", "%!](int=2)d%!(EXTRA int=1)", 2, 1),
      c("%[]d", "%!d(BADINDEX)", 2, 1),
      c("%[-3]d", "%!d(BADINDEX)", 2, 1),
      c("%[99]d", "%!d(BADINDEX)", 2, 1),
      c("%[3]", "%!(NOVERB)", 2, 1),
      c("%[1].2d", "%!d(BADINDEX)", 5, 6),
      c("%[1]2d", "%!d(BADINDEX)", 2, 1),
      c("%3.[2]d", "%!d(BADINDEX)", 7),
      c("%.[2]d", "%!d(BADINDEX)", 7),
      c("%d %d %d %#[1]o %#o %#o %#o", "11 12 13 013 014 015 %!o(MISSING)", 11, 12, 13),
      c("%[5]d %[2]d %d", "%!d(BADINDEX) 2 3", 1, 2, 3),
      c("%d %[3]d %d", "1 %!d(BADINDEX) 2", 1, 2),
      c("%.[]", "%!](BADINDEX)"),
      c("%.-3d", "%!-(int=42)3d", 42),
      c("%2147483648d", "%!(NOVERB)%!(EXTRA int=42)", 42),
      c("%-2147483648d", "%!(NOVERB)%!(EXTRA int=42)", 42),
      c("%.2147483648d", "%!(NOVERB)%!(EXTRA int=42)", 42),
      c("%[2]s %[1]s", "b a", "a", "b"),  // reordered: unused arguments are not reported
      c("%[1]s", "a", "a", "b"),
  });
}

TEST(Sprintf, StarWidthAndPrecision) {
  expectAll({
      c("%*d", "  42", 4, 42),
      c("%-*d", "42  ", 4, 42),
      c("%*d", "42  ", -4, 42),
      c("%-*d", "42  ", -4, 42),
      c("%.*d", "0042", 4, 42),
      c("%*.*d", "    0042", 8, 4, 42),
      c("%0*d", "0042", 4, 42),
      c("%0*d", "0042", 4u, 42),
      c("%0*d", "0042", std::uint64_t{4}, 42),
      c("%0*d", "0042", '\x04', 42),
      c("%*d", "%!(BADWIDTH)42", nullptr, 42),
      c("%*d", "%!(BADWIDTH)42", 10000000, 42),
      c("%*d", "%!(BADWIDTH)42", -10000000, 42),
      c("%*d", "%!(BADWIDTH)42", "4", 42),
      c("%.*d", "%!(BADPREC)42", nullptr, 42),
      c("%.*d", "%!(BADPREC)42", -1, 42),
      c("%.*d", "%!(BADPREC)42", 10000000, 42),
      c("%.*d", "%!(BADPREC)42", 10000000u, 42),
      c("%.*d", "%!(BADPREC)42", std::uint64_t{1} << 63, 42),
      c("%.*d", "%!(BADPREC)42", std::numeric_limits<std::uint64_t>::max(), 42),
      c("%*d", "%!d(string=  foo)", 5, "foo"),
      c("%*% %d", "% 5", 20, 5),
      c("%*", "%!(NOVERB)", 4),
      c("%*s", "%!(BADWIDTH)%!s(MISSING)"),
  });
}

TEST(Sprintf, WrapVerbOutsideErrorf) {
  const base::Error inner = base::Error::named("inner");
  EXPECT_EQ(sprintf("ctx: %w", inner), "ctx: %!w(*errors.errorString=&{inner})");
}

// Random formats built from the pieces that matter to the parser, with every
// kind of argument: the formatter must neither crash nor throw, and a format
// without '%' must come back unchanged.
TEST(Sprintf, RandomFormatsAreSafe) {
  const std::string pieces[] = {"%",  "%%", "[", "]",  "*",  ".",  "-", "+",  "#",  " ",  "0",   "1",
                                "9",  "12", "v", "d",  "s",  "q",  "x", "X",  "c",  "t",  "e",   "f",
                                "g",  "G",  "b", "o",  "O",  "U",  "w", "T",  "p",  "☠", "\xff", "[2]",
                                "[0]", "a", "é", "99", "[99]", "\xe2\x82"};
  const base::Error err = base::Error::named("e");
  const std::vector<std::uint8_t> bytes{0, 0x7f, 0xff};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string format;
    for (int n = len(rng); n > 0; --n) format += pieces[pick(rng)];
    EXPECT_NO_THROW(sprintf(format, "str", -7, 3u, 2.5, 1.5f, true, err, bytes, nullptr, 1500ms, 'x'))
        << format;
    EXPECT_NO_THROW(base::errorf(format, err, 1, "x")) << format;
    EXPECT_NO_THROW(sprintf(format)) << format;
    if (format.find('%') == std::string::npos) {
      EXPECT_EQ(sprintf(format), format);
    }
  }
}

}  // namespace
