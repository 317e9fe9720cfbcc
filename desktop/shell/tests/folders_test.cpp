// Where a download from the page lands.
#include "shell/folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_dir.hpp"

namespace {

TEST(FreeFileName, KeepsTheNameInsideTheFolderAndTakesNothingOver) {
  auto dir = fixtures::TempDir::create("quarno-dl");
  ASSERT_TRUE(dir);
  struct Case {
    std::string suggested, want;
  };
  for (const Case& c : {Case{"quarno-logs.csv", "quarno-logs.csv"}, Case{"../../etc/passwd", "passwd"},
                        Case{"a\\b\\quarno.csv", "quarno.csv"}, Case{"", "download"}, Case{"..", "download"},
                        Case{"x/", "download"}, Case{"bad\nname\x7f.csv", "badname.csv"}}) {
    EXPECT_EQ(shell::freeFileName(dir->path(), c.suggested), dir->path() / c.want) << c.suggested;
  }

  std::ofstream(dir->path() / "quarno-logs.csv") << "old";
  std::ofstream(dir->path() / "quarno-logs (1).csv") << "old";
  EXPECT_EQ(shell::freeFileName(dir->path(), "quarno-logs.csv"), dir->path() / "quarno-logs (2).csv");
  // A dangling link counts as taken: writing through it would land elsewhere.
  std::filesystem::create_symlink("/nonexistent/target", dir->path() / "link.csv");
  EXPECT_EQ(shell::freeFileName(dir->path(), "link.csv"), dir->path() / "link (1).csv");
}

}  // namespace
