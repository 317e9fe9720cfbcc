// An upload on disk: the name reserved at once, the bytes beside it, and
// nothing left behind but a finished file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "files/upload_file.hpp"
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
  auto up = partialUpload::create(dir, "a.txt", 5);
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
    auto up = partialUpload::create(tmp->path().string(), "b.bin", 6);
    ASSERT_TRUE(up);
    const std::string data = "partial";
    const base::ByteView pieces[] = {base::asBytes(data)};
    ASSERT_TRUE((*up)->write(pieces));
    (*up)->discard();
    EXPECT_EQ(tree(tmp->path()), (std::set<std::string>{".quarno-partial"}));
  }
  {
    auto dropped = partialUpload::create(tmp->path().string(), "c.bin", 7);
    ASSERT_TRUE(dropped);
  }  // dropped without commit, as when a worker is torn down
  EXPECT_EQ(tree(tmp->path()), (std::set<std::string>{".quarno-partial"}));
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
