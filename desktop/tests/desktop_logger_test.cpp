// The desktop logger as the application gets it: where its lines go, their
// form and level, rotation at the real limit, and the fallback to standard
// error.
#include "desktop/desktop_logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "logging/err_ring.hpp"
#include "scratch_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDir;

TEST(DesktopLogger, WritesInfoAndAboveToItsFileAndWarningsToTheRing) {
  ScratchDir dir;
  const std::string folder = dir / "Quarno/logs";
  auto logger = newDesktopLoggerAt(folder);
  logger.log.debug("ayrinti");
  logger.log.info("baslatildi", "surum", "0.4.7");
  logger.log.warn("baglanti koptu", "hata", base::Error("dial tcp: refused"));
  ASSERT_TRUE(logger.logClose->Close());
  logger.log.error("kapandiktan sonra");  // lost: the file is closed

  const std::string text = readFile(folder + "/desktop.log");
  const std::regex form(
      "time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) level=INFO msg=baslatildi "
      "surum=0\\.4\\.7\n"
      "time=\\S+ level=WARN msg=\"baglanti koptu\" hata=\"dial tcp: refused\"\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  ASSERT_EQ(logger.errs->list().size(), 2u);
  EXPECT_THAT(logger.errs->list()[1], ::testing::EndsWith(" ERROR kapandiktan sonra"));

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DesktopLogger, RotatesAtFiveMebibytesKeepingThreeFiles) {
  ScratchDir dir;
  auto logger = newDesktopLoggerAt(dir.path().string());
  const std::string filler(1000, 'x');
  // About 1.1 KB a line: 5 MiB fill in under 5000 lines; 12000 lines rotate twice.
  for (int i = 0; i < 12000; ++i) logger.log.info("dolgu", "n", i, "veri", filler);
  ASSERT_TRUE(logger.logClose->Close());

  const std::string base = dir / "desktop.log";
  for (const std::string& name : {base, base + ".1", base + ".2"}) {
    ASSERT_TRUE(fs::exists(name)) << name;
    EXPECT_LE(fs::file_size(name), 5'242'880u) << name;
  }
  EXPECT_GT(fs::file_size(base + ".1"), 5'242'880u - 1200u);
  EXPECT_FALSE(fs::exists(base + ".3"));
  // Each file starts with a whole line, the oldest with the earliest ones.
  EXPECT_THAT(readFile(base + ".2"), ::testing::StartsWith("time="));
  EXPECT_THAT(readFile(base + ".1"), ::testing::StartsWith("time="));
  EXPECT_THAT(readFile(base), ::testing::HasSubstr(" n=11999 "));
}

// Standard error sent to a file for the life of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(DesktopLogger, FallsBackToStandardErrorWhenTheFileCannotBeOpened) {
  ScratchDir dir;
  const std::string blocker = dir / "not-a-folder";
  testing::writeFile(blocker, "");
  const std::string captured = dir / "stderr";
  {
    CapturedStderr redirect(captured);
    auto logger = newDesktopLoggerAt(blocker + "/logs");
    logger.log.warn("dosya yok", "token", "qrn_live_abc");
    EXPECT_TRUE(logger.logClose->Close());
    logger.log.info("hala yaziyor");
    EXPECT_THAT(logger.errs->list(), ::testing::ElementsAre(::testing::EndsWith(" WARN dosya yok token=[token]")));
  }
  const std::string text = readFile(captured);
  EXPECT_THAT(text, ::testing::HasSubstr("level=WARN msg=\"dosya yok\" token=[token]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("level=INFO msg=\"hala yaziyor\"\n"));
  EXPECT_FALSE(fs::exists(blocker + "/logs"));
}

}  // namespace
}  // namespace desktop
