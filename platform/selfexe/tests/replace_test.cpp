// The in-place replacement: what the target, the keep-old path and the
// folder hold after each way the swap can end.
#include "selfexe/replace.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fixtures/file_bytes.hpp"
#include "selfexe/own_path.hpp"

namespace selfexe::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

using fixtures::sha256Hex;

Reader stringReader(std::string data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), pos](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    // A few bytes at a time, so that the staging loop runs more than once.
    const std::size_t n = std::min({buf.size(), data.size() - *pos, std::size_t{3}});
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// A folder with "app" holding the old executable (mode 0700).
class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "selfexe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    target = (dir / "app").string();
    keep = (dir / "app.old").string();
    writeFile(target, "old-binary");
    fs::permissions(target, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::string target, keep;
};

TEST_F(Replace, InstallsAnExecutableAndKeepsTheOldFile) {
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  writeFile(keep, "stale keep-old file");
  ASSERT_TRUE(replaceFile(stringReader("new-binary"), {.target = target, .keepOld = keep}));
  EXPECT_EQ(readFile(target), "new-binary");
  EXPECT_EQ(readFile(keep), "old-binary");
  struct stat after {
  }, kept{};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  ASSERT_EQ(::stat(keep.c_str(), &kept), 0);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(kept.st_ino, before.st_ino) << "the old file itself is kept, not a copy";
  EXPECT_EQ(names(dir), (std::set<std::string>{"app", "app.old"}));
}

TEST_F(Replace, AMatchingDigestInstallsAndAnotherModeIsSet) {
  ASSERT_TRUE(replaceFile(stringReader("new"), {.target = target, .sha256 = sha256Hex("new"), .mode = 0750}));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
  EXPECT_EQ(names(dir), (std::set<std::string>{"app"}));
}

// Failures before the install leave the folder as it was.
TEST_F(Replace, FailuresBeforeTheInstallTouchNothing) {
  struct failCase {
    const char* name;
    Reader reader;
    std::optional<std::string> digest;
    SwapStep step;
  };
  const failCase cases[] = {
      {"digest differs", stringReader("new"), sha256Hex("other"), SwapStep::Stage},
      {"upper-case digest", stringReader("new"),
       [] {
         auto d = sha256Hex("new");
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         return d;
       }(),
       SwapStep::Stage},
      {"content unreadable", [](std::span<std::uint8_t>) -> base::Result<std::size_t> { return base::fail("boom"); },
       std::nullopt, SwapStep::Stage},
  };
  for (const auto& c : cases) {
    auto r = replaceFile(c.reader, {.target = target, .keepOld = keep, .sha256 = c.digest});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().step, c.step) << c.name;
    EXPECT_FALSE(r.error().rollback) << c.name;
    EXPECT_EQ(readFile(target), "old-binary") << c.name;
    EXPECT_EQ(names(dir), (std::set<std::string>{"app"})) << c.name;
  }
}

struct opsCase {
  const char* name;
  int linkErrno;    // 0: link works
  int renameFails;  // the one rename call that fails (1-based; 0: none)
  SwapStep step;
  bool rollbackErr;
  std::set<std::string> left;
};

class ReplaceOps : public Replace, public ::testing::WithParamInterface<opsCase> {};

TEST_P(ReplaceOps, AFailedSwapLeavesARunnableTarget) {
  const auto& c = GetParam();
  int renames = 0;
  FileOps ops{[&](const char* a, const char* b) {
                if (c.linkErrno != 0) {
                  errno = c.linkErrno;
                  return -1;
                }
                return ::link(a, b);
              },
              [&](const char* a, const char* b) {
                if (++renames == c.renameFails) {
                  errno = EROFS;
                  return -1;
                }
                return ::rename(a, b);
              }};
  auto r = replaceFile(stringReader("new-binary"), {.target = target, .keepOld = keep, .ops = &ops});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, c.step);
  EXPECT_EQ(r.error().rollback.has_value(), c.rollbackErr);
  EXPECT_EQ(names(dir), c.left);
  if (!c.rollbackErr) {
    EXPECT_EQ(readFile(target), "old-binary");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceOps,
                         ::testing::Values(
                             // With a link the target is never moved: a failed rename only drops the second name.
                             opsCase{"install_fails_after_link", 0, 1, SwapStep::Install, false, {"app"}},
                             opsCase{"link_refused", EACCES, 0, SwapStep::KeepOld, false, {"app"}},
                             // Without hard links: moved aside, the install fails, moved back.
                             opsCase{"install_fails_after_move", EPERM, 2, SwapStep::Install, false, {"app"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replace, AFailedMoveBackCarriesBothFailures) {
  int renames = 0;
  FileOps ops{[](const char*, const char*) {
                errno = EPERM;
                return -1;
              },
              [&](const char* a, const char* b) {
                if (++renames >= 2) {
                  errno = EIO;
                  return -1;
                }
                return ::rename(a, b);
              }};
  auto r = replaceFile(stringReader("new-binary"), {.target = target, .keepOld = keep, .ops = &ops});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, SwapStep::Install);
  ASSERT_TRUE(r.error().rollback);
  EXPECT_NE(r.error().err.text().find("rename"), std::string::npos);
  EXPECT_NE(r.error().rollback->text().find("Input/output error"), std::string::npos);
  EXPECT_EQ(readFile(keep), "old-binary");
  EXPECT_EQ(names(dir), (std::set<std::string>{"app.old"}));
}

TEST(OwnPath, IsTheExecutableThisProcessStartedFrom) {
  auto p = ownPath();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, fs::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(ownArgs().empty());
  EXPECT_EQ(fs::path(ownArgs()[0]).filename(), fs::path(*p).filename());
}

}  // namespace
}  // namespace selfexe::testing
