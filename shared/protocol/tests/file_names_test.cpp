// Names from the service: what passes as one plain entry, how new names are
// cleaned and cut, and how they are made unique.
#include "protocol/file_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using protocol::errInvalidFileName;

struct nameCase {
  std::string name;
  bool ok;
};

TEST(FileNames, PlainNameTable) {
  const nameCase cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85z", false},  // U+0085, a C1 control
      {"a\xc2\x9f", false},
      {"\xff\xfe", false},
      {"\xc0\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},  // a surrogate
      {"caf\xc3", false},       // cut in the middle of a character
      {".profile", true},
      {"a b", true},
      {"a:b?.txt", true},
      {"\xc3\xa7\xc4\x9f.txt", true},  // çğ.txt
      {"\xf0\x9f\x98\x80", true},      // an emoji
      {"...", true},
  };
  for (const auto& c : cases) {
    auto r = protocol::checkPlainName(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(errInvalidFileName)) << c.name;
    }
  }
}

TEST(FileNames, ExistingNamesStopAt800Bytes) {
  EXPECT_TRUE(protocol::ValidExistingFileName(std::string(800, 'a')));
  auto r = protocol::ValidExistingFileName(std::string(801, 'a'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errInvalidFileName));
  EXPECT_FALSE(protocol::ValidExistingFileName(".."));
}

struct sanitizeCase {
  std::string in;
  std::string out;  // empty: refused
};

TEST(FileNames, SanitizeTable) {
  const std::string long296(296, 'x');
  const std::string ext20 = "." + std::string(19, 'e');
  const sanitizeCase cases[] = {
      {"a:b*c.txt", "a_b_c.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"\"<>|", "____"},
      {"name. . ", "name"},
      {"  lead", "lead"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"LPT9", "_LPT9"},
      {"com1.tar.gz", "_com1.tar.gz"},
      {"conin$", "_conin$"},
      {"COM0.txt", "COM0.txt"},
      {"COM10", "COM10"},
      {"console", "console"},
      {".bashrc", ".bashrc"},
      {" . . ", ""},
      {"...", ""},
      {"a/b", ""},
      {"../x", ""},
      {long296 + ".txt", std::string(196, 'x') + ".txt"},
      {std::string(280, 'y') + ext20, std::string(200, 'y')},
      {"." + std::string(299, 'z'), "." + std::string(199, 'z')},
      {"COM1" + std::string(250, ' ') + "x", "_COM1"},
  };
  for (const auto& c : cases) {
    auto r = protocol::SanitizeFileName(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().is(errInvalidFileName));
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(FileNames, SanitizeCutsLongNamesOnCharacterBoundaries) {
  // 2-byte characters: 199 bytes of them do not fit evenly beside ".txt".
  std::string twoByte;
  for (int i = 0; i < 150; ++i) twoByte += "\xc3\xa7";
  auto r = protocol::SanitizeFileName(twoByte + ".txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, twoByte.substr(0, 196) + ".txt");
  EXPECT_TRUE(protocol::checkPlainName(*r));

  // An odd budget: one byte of "a" in front shifts every character.
  r = protocol::SanitizeFileName("a" + twoByte + ".txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 199u);
  EXPECT_TRUE(protocol::checkPlainName(*r));

  // Spaces and dots left at the cut go too.
  r = protocol::SanitizeFileName(std::string(195, 'a') + "  . " + std::string(100, 'b') + ".txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string(195, 'a') + ".txt");
}

TEST(FileNames, ReservedBases) {
  for (const char* name : {"CON", "prn", "Aux ", "nul.", "CONOUT$", "COM1", "lpt9"})
    EXPECT_TRUE(protocol::reservedWindowsBase(name)) << name;
  for (const char* name : {"COM0", "LPT", "COM", "COMX", "CONX", "", "lpt10"})
    EXPECT_FALSE(protocol::reservedWindowsBase(name)) << name;
}

TEST(FileNames, UniqueNames) {
  EXPECT_EQ(protocol::UniqueFileName("report.txt", 2), "report (2).txt");
  EXPECT_EQ(protocol::UniqueFileName("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(protocol::UniqueFileName(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(protocol::UniqueFileName("noext", 999), "noext (999)");
  EXPECT_EQ(protocol::UniqueFileName("report.txt", 0), "report.txt");
  EXPECT_EQ(protocol::UniqueFileName("report.txt", -1), "report.txt");
}

}  // namespace
