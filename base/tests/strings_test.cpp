#include "base/strings.hpp"

#include <gtest/gtest.h>

TEST(Strings, TrimSpaceCutsAsciiWhiteSpaceOnly) {
  EXPECT_EQ(base::trimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(base::trimSpace("   "), "");
  EXPECT_EQ(base::trimSpace("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(Strings, CaseHelpersTouchAsciiLettersOnly) {
  EXPECT_EQ(base::toLowerASCII("EN-us_Ğ"), "en-us_Ğ");
  EXPECT_EQ(base::toUpperASCII("conout$"), "CONOUT$");
  EXPECT_TRUE(base::equalFoldASCII("TyPe", "type"));
  EXPECT_FALSE(base::equalFoldASCII("types", "type"));
  EXPECT_FALSE(base::equalFoldASCII("[ype", "{ype"));
}
