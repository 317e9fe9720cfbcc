// An upload on disk: the name reserved at once, the bytes beside it, and
// nothing left behind but a finished file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "files/interrupted_uploads.hpp"
#include "files/upload_file.hpp"
#include "fixtures/forked.hpp"
#include "fixtures/temp_dir.hpp"
#include "protocol/file_names.hpp"

namespace agent::files {
namespace {

namespace fs = std::filesystem;

std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST(FilesUploadFile, CommitPutsTheBytesUnderTheReservedName) {
  auto tmp = fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  const auto dir = tmp->path().string();
  std::ofstream(tmp->path() / "a.txt") << "old";
  auto up = partialUpload::create(dir, "a.txt");
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ((*up)->name(), "a (1).txt");
  EXPECT_EQ(fs::file_size(tmp->path() / "a (1).txt"), 0u) << "reserved, still empty";

  const std::string one = "hello ", two = "world";
  const base::ByteView pieces[] = {base::asBytes(one), base::asBytes(two)};
  ASSERT_TRUE((*up)->write(pieces));
  EXPECT_EQ(fs::file_size(tmp->path() / "a (1).txt"), 0u) << "the bytes wait in the side file";
  ASSERT_TRUE((*up)->commit());
  up->reset();
  std::ifstream in(tmp->path() / "a (1).txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat((tmp->path() / "a (1).txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tree(tmp->path()), (std::set<std::string>{"a.txt", "a (1).txt", ".quarno-partial"}));
}

TEST(FilesUploadFile, EveryOtherEndingRemovesBothFiles) {
  auto tmp = fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  {
    auto up = partialUpload::create(tmp->path().string(), "b.bin");
    ASSERT_TRUE(up);
    const std::string data = "partial";
    const base::ByteView pieces[] = {base::asBytes(data)};
    ASSERT_TRUE((*up)->write(pieces));
    (*up)->discard();
    EXPECT_EQ(tree(tmp->path()), (std::set<std::string>{".quarno-partial"}));
  }
  {
    auto dropped = partialUpload::create(tmp->path().string(), "c.bin");
    ASSERT_TRUE(dropped);
  }  // dropped without commit, as when a worker is torn down
  EXPECT_EQ(tree(tmp->path()), (std::set<std::string>{".quarno-partial"}));
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An upload whose process dies halfway, killed as in a crash: nothing of
// ours runs after its last write.
void dieDuringUpload(const fs::path& dir, const std::string& name) {
  const auto end = fixtures::runForked([&] {
    auto up = partialUpload::create(dir.string(), name);
    const std::string data = "half of " + name;
    const base::ByteView pieces[] = {base::asBytes(data)};
    if (!up || !(*up)->write(pieces)) return 1;
    ::kill(::getpid(), SIGKILL);
    return 2;
  });
  ASSERT_EQ(end.signal, SIGKILL) << "the child failed before its upload: " << end.code;
}

TEST(FilesUploadFile, TheSweepRemovesWhatDeadUploadsLeftAndOnlyThat) {
  auto tmp = fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  const auto dir = tmp->path();
  EXPECT_EQ(sweepInterrupted((dir / "missing").string()), 0u);
  EXPECT_EQ(sweepInterrupted(dir.string()), 0u) << "no hidden folder yet";

  // What happened to each reservation after its upload died, and whether it stays.
  struct afterCrash {
    std::string name;
    std::function<void(const fs::path&)> since;
    bool kept;
  };
  const afterCrash cases[] = {
      {"left.txt", [](const fs::path&) {}, false},
      {"written.txt", [](const fs::path& p) { std::ofstream(p) << "mine now"; }, true},
      {"replaced.txt",
       [](const fs::path& p) {
         std::ofstream{p.string() + ".new"};
         fs::rename(p.string() + ".new", p);
       },
       true},
      // Most file systems give the freed inode to the next new file; the birth time tells them apart.
      {"made-again.txt",
       [](const fs::path& p) {
         fs::remove(p);
         std::ofstream{p};
       },
       true},
      {"removed.txt", [](const fs::path& p) { fs::remove(p); }, false},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(dieDuringUpload(dir, c.name));
    ASSERT_TRUE(fs::exists(dir / c.name)) << "reserved before the bytes";
    EXPECT_EQ(fs::file_size(dir / c.name), 0u);
    c.since(dir / c.name);
  }
  std::ofstream{dir / "empty-of-its-own.txt"};
  std::ofstream(dir / "notes.txt") << "notes";
  std::ofstream(dir / ".quarno-partial" / "7.0") << "not of our naming";
  // An upload of this process, under way while the sweep runs.
  auto live = partialUpload::create(dir.string(), "live.txt");
  ASSERT_TRUE(live) << live.error().text();
  const std::string bytes = "still coming";
  const base::ByteView pieces[] = {base::asBytes(bytes)};
  ASSERT_TRUE((*live)->write(pieces));

  EXPECT_EQ(sweepInterrupted(dir.string()), 5u) << "one side file per dead upload";
  EXPECT_EQ(sweepInterrupted(dir.string()), 0u) << "nothing twice";
  ASSERT_TRUE((*live)->commit());
  EXPECT_EQ(readAll(dir / "live.txt"), bytes);
  // Where the file system keeps no birth times, a file made again may be taken for the reservation.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto folder = reservationOf(dirFd, "");
  ::close(dirFd);
  const bool births = folder && folder->birthNanos != 0;
  auto after = tree(dir);
  if (!births) after.erase("made-again.txt");
  for (const auto& c : cases) {
    if (c.name != "made-again.txt" || births) {
      EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    }
  }
  EXPECT_EQ(readAll(dir / "written.txt"), "mine now");
  std::set<std::string> want{".quarno-partial", ".quarno-partial/7.0",  "written.txt", "replaced.txt",
                             "made-again.txt",  "empty-of-its-own.txt", "notes.txt",   "live.txt"};
  if (!births) want.erase("made-again.txt");
  EXPECT_EQ(after, want);
}

TEST(FilesUploadFile, UniqueNamesRunOutAfterAThousand) {
  auto tmp = fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  for (int n = 0; n < 1000; ++n) std::ofstream(tmp->path() / protocol::UniqueFileName("r.txt", n)) << "";
  auto r = createUnique(tmp->path().string(), "r.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "benzersiz ad bulunamadi");
  fs::remove(tmp->path() / "r (999).txt");
  auto last = createUnique(tmp->path().string(), "r.txt");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "r (999).txt");
  ::close(last->fd);

  // A link under a candidate name is taken as occupied, never followed.
  fs::create_symlink(tmp->path() / "elsewhere", tmp->path() / "l.txt");
  auto besideLink = createUnique(tmp->path().string(), "l.txt");
  ASSERT_TRUE(besideLink);
  EXPECT_EQ(besideLink->name, "l (1).txt");
  ::close(besideLink->fd);
  EXPECT_FALSE(fs::exists(tmp->path() / "elsewhere"));
}

}  // namespace
}  // namespace agent::files
