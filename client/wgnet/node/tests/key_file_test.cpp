// Reading, making and sharing the key file.
#include "wgnet/key_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "fixtures/forked.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

fixtures::TempDir tempDir() {
  auto d = fixtures::TempDir::create("wgnode-key");
  if (!d) throw std::runtime_error(d.error().text());
  return std::move(*d);
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeAll(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Any fixed key will do; this one is clamped.
const std::string kKeyB64 = [] {
  wgnet::KeyBytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  b[0] &= 248;
  b[31] = static_cast<std::uint8_t>((b[31] & 127) | 64);
  return base::encodeBase64(b);
}();

TEST(KeyFile, ReadsOnlyWhatTrailingLineEndsAndSpacesLeaveAKey) {
  const auto dir = tempDir();
  const std::string b64of31 = base::encodeBase64(base::Bytes(31, 0x41));
  const struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", kKeyB64, true},
      {"line feed", kKeyB64 + "\n", true},
      {"carriage return and line feed", kKeyB64 + "\r\n", true},
      {"trailing mix", kKeyB64 + " \r\n \n  ", true},
      {"leading space", " " + kKeyB64 + "\n", false},
      {"tab at the end", kKeyB64 + "\t\n", false},
      {"31 bytes", b64of31 + "\n", false},
      {"33 bytes", base::encodeBase64(base::Bytes(33, 0x41)), false},
      {"empty", "", false},
      {"only line ends", "\r\n\n", false},
      {"not base64", std::string(43, '!') + "=", false},
      {"beyond the size bound", kKeyB64 + std::string(5000, ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "wg.key";
    writeAll(path, c.text);
    auto key = wgnet::LoadOrCreateKey(path.native());
    if (c.ok) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(base::encodeBase64(key->bytes), kKeyB64);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().text(), "wg anahtar dosyasi bozuk: " + path.native());
    }
    // Whatever it held, the file is left as it was.
    EXPECT_EQ(readAll(path), c.text);
  }
}

TEST(KeyFile, MakesMissingFoldersAndFileOwnerOnlyAndReadsTheSameKeyBack) {
  const auto dir = tempDir();
  const auto path = dir / "config" / "quarno" / "wg.key";
  // A permissive umask must not widen the modes.
  const mode_t old = ::umask(0);
  auto made = wgnet::LoadOrCreateKey(path.native());
  ::umask(old);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(modeOf(dir / "config"), 0700u);
  EXPECT_EQ(modeOf(dir / "config" / "quarno"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readAll(path), base::encodeBase64(made->bytes) + "\n");
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "config" / "quarno"), fs::directory_iterator()), 1);

  auto again = wgnet::LoadOrCreateKey(path.native());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->bytes, made->bytes);
}

TEST(KeyFile, RefusesAFolderOthersMayWriteOrThatIsNotOurs) {
  const auto dir = tempDir();
  const auto open = dir / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  auto key = wgnet::LoadOrCreateKey((open / "wg.key").native());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "wg anahtar klasoru baskalarinca yazilabilir: " + open.native());
  EXPECT_FALSE(fs::exists(open / "wg.key"));

  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  const auto theirs = dir / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  key = wgnet::LoadOrCreateKey((theirs / "wg.key").native());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "wg anahtar klasoru bize ait degil: " + theirs.native());
  EXPECT_FALSE(fs::exists(theirs / "wg.key"));
}

// Two first starts at once, in two processes: both end with the one key the
// file holds, whichever linked it first.
TEST(KeyFile, TwoRacingFirstStartsEndWithOneKey) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto dir = tempDir();
    const auto path = (dir / "quarno" / "wg.key").native();
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::string seen[2];
    int codes[2] = {-1, -1};
    auto start = [&](int i) {
      const auto out = dir / ("key" + std::to_string(i));
      const auto end = fixtures::runForked([&] {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // both go when the gate closes
        auto key = wgnet::LoadOrCreateKey(path);
        if (!key) return 1;
        std::ofstream(out) << base::encodeBase64(key->bytes);
        return 0;
      });
      codes[i] = end.code;
      seen[i] = readAll(out);
    };
    std::thread a(start, 0), b(start, 1);
    // Gives both children time to reach the gate before it opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(gate[1]);
    a.join();
    b.join();
    ::close(gate[0]);
    ASSERT_EQ(codes[0], 0);
    ASSERT_EQ(codes[1], 0);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(readAll(path), seen[0] + "\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "quarno"), fs::directory_iterator()), 1);
  }
}

}  // namespace
