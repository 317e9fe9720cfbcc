#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "fixtures/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, SecondCopyHandsOverToTheFirst) {
  auto dir = fixtures::TempDir::create("quarno-single");
  ASSERT_TRUE(dir);
  auto first = shell::SingleInstance::acquire(dir->path(), shell::kInstanceID, "unused", 1s);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr) << "the first copy must hold the lock";
  std::mutex mu;
  std::vector<std::string> got;
  (*first)->listen([&](std::string msg) {
    std::lock_guard lock(mu);
    got.push_back(std::move(msg));
  });

  auto second = shell::SingleInstance::acquire(dir->path(), shell::kInstanceID, R"({"args":["--hidden"]})", 2s);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, nullptr) << "a second copy must not become the running one";
  std::lock_guard lock(mu);
  EXPECT_EQ(got, std::vector<std::string>{R"({"args":["--hidden"]})"});
}

TEST(SingleInstance, LockHeldButNobodyAnswersFailsWithinTheWait) {
  auto dir = fixtures::TempDir::create("quarno-single");
  ASSERT_TRUE(dir);
  auto first = shell::SingleInstance::acquire(dir->path(), shell::kInstanceID, "", 1s);
  ASSERT_TRUE(first && *first);
  // No listen(): connections queue but are never answered.
  const auto start = std::chrono::steady_clock::now();
  auto second = shell::SingleInstance::acquire(dir->path(), shell::kInstanceID, "x", 300ms);
  EXPECT_FALSE(second);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(SingleInstance, ACopyThatDiedLeavesNothingInTheWay) {
  auto dir = fixtures::TempDir::create("quarno-single");
  ASSERT_TRUE(dir);
  {
    auto gone = shell::SingleInstance::acquire(dir->path(), shell::kInstanceID, "", 1s);
    ASSERT_TRUE(gone && *gone);
  }
  // A socket file left behind by a crash, with no lock held.
  const auto sock = dir->path() / (std::string(shell::kInstanceID) + ".sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto next = shell::SingleInstance::acquire(dir->path(), shell::kInstanceID, "", 1s);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(*next, nullptr);
}

TEST(InstanceDir, RuntimeFolderOrAPrivateFallback) {
  auto tmp = fixtures::TempDir::create("quarno-single");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(shell::instanceDir("/run/user/1000", tmp->path()).value(), "/run/user/1000");

  // Unset or relative: the per-user folder, made owner-only.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    auto dir = shell::instanceDir(runtime, tmp->path());
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(dir->parent_path(), tmp->path());
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // Our own folder left open to others is narrowed; a link under the same name is refused.
  const auto fallback = tmp->path() / ("quarno-" + std::to_string(::geteuid()));
  ::chmod(fallback.c_str(), 0755);
  ASSERT_TRUE(shell::instanceDir(nullptr, tmp->path()));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove(fallback);
  std::filesystem::create_directory_symlink(tmp->path(), fallback);
  EXPECT_FALSE(shell::instanceDir(nullptr, tmp->path()));
}

}  // namespace
