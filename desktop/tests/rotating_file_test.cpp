// The rotating log file: the size limit and where a rotation happens, the
// three files moving along, a file that exists already, and what a closed or
// lost file does with writes.
#include "logging/rotating_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "scratch_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

std::shared_ptr<rotatingFile> openLog(const std::string& path, std::int64_t max, int keep = 3) {
  auto file = newRotatingFile(path, max, keep);
  EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().text());
  return file ? *file : nullptr;
}

TEST(RotatingFile, AnExactFillStaysAndOneByteMoreRotatesFirst) {
  ScratchDir dir;
  const std::string path = dir / "desktop.log";
  auto log = openLog(path, 10);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Write("12345").value_or(0), 5u);
  EXPECT_EQ(log->Write("67890").value_or(0), 5u);
  EXPECT_EQ(readFile(path), "1234567890");
  EXPECT_FALSE(fs::exists(path + ".1"));

  EXPECT_EQ(log->Write("x").value_or(0), 1u);
  EXPECT_EQ(readFile(path + ".1"), "1234567890");
  EXPECT_EQ(readFile(path), "x");
}

TEST(RotatingFile, RotationDropsTheOldestAndMovesTheOthersAlong) {
  ScratchDir dir;
  const std::string path = dir / "desktop.log";
  writeFile(path + ".1", "previous");
  writeFile(path + ".2", "oldest");
  auto log = openLog(path, 8);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write("current"));
  ASSERT_TRUE(log->Write("fresh"));

  EXPECT_EQ(readFile(path), "fresh");
  EXPECT_EQ(readFile(path + ".1"), "current");
  EXPECT_EQ(readFile(path + ".2"), "previous");
  EXPECT_FALSE(fs::exists(path + ".3"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);
}

TEST(RotatingFile, ExistingContentCountsAndAnOversizedWriteGoesWholeIntoAFreshFile) {
  ScratchDir dir;
  const std::string path = dir / "desktop.log";
  writeFile(path, "12345678");
  auto log = openLog(path, 10);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write("abc"));  // 8 + 3 > 10
  EXPECT_EQ(readFile(path + ".1"), "12345678");
  EXPECT_EQ(readFile(path), "abc");

  const std::string big(25, 'z');
  EXPECT_EQ(log->Write(big).value_or(0), big.size());
  EXPECT_EQ(readFile(path), big);
  EXPECT_EQ(readFile(path + ".1"), "abc");
  EXPECT_EQ(readFile(path + ".2"), "12345678");
}

TEST(RotatingFile, ClosedFileRefusesWritesAndClosesOnlyOnce) {
  ScratchDir dir;
  const std::string path = dir / "desktop.log";
  auto log = openLog(path, 100);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write("kept\n"));
  EXPECT_TRUE(log->Close());
  const auto late = log->Write("lost\n");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errFileClosed));
  EXPECT_EQ(late.error().text(), "file already closed");
  EXPECT_TRUE(log->Close());
  EXPECT_EQ(readFile(path), "kept\n");
}

TEST(RotatingFile, RotationThatCannotReopenStopsFileLogging) {
  ScratchDir dir;
  const std::string folder = dir / "logs";
  auto log = openLog(folder + "/desktop.log", 4);
  ASSERT_TRUE(log);
  fs::remove_all(folder);

  const auto failed = log->Write("12345");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is(errFileClosed));
  EXPECT_NE(failed.error().text().find("desktop.log"), std::string::npos) << failed.error().text();
  fs::create_directory(folder);
  const auto later = log->Write("1");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(errFileClosed));
  EXPECT_FALSE(fs::exists(folder + "/desktop.log"));
}

TEST(RotatingFile, MakesItsFoldersPrivateAndTheFileOwnerOnly) {
  ScratchDir dir;
  const std::string path = dir / "cache/Quarno/logs/desktop.log";
  auto log = openLog(path, 100);
  ASSERT_TRUE(log);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cache/Quarno/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingFile, RefusesALinkOrAnotherUsersFileInItsPlace) {
  ScratchDir dir;
  const std::string victim = dir / "victim";
  writeFile(victim, "untouched");
  const std::string linked = dir / "linked.log";
  fs::create_symlink(victim, linked);
  EXPECT_FALSE(newRotatingFile(linked, 100, 3));
  EXPECT_EQ(readFile(victim), "untouched");

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string foreign = dir / "foreign.log";
  writeFile(foreign, "theirs");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(newRotatingFile(foreign, 100, 3));
  EXPECT_EQ(readFile(foreign), "theirs");
}

}  // namespace
}  // namespace desktop
