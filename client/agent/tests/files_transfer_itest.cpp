// Uploads, downloads and listings through the stand-in and the real read
// loop: bytes and digests on disk, names, refusals and their codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "files_itest_util.hpp"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using service::FilePut;

struct roundTrip {
  std::size_t size;
  std::vector<std::int64_t> acks;       // expected upload acknowledgements; checked when not empty
  std::vector<std::size_t> frameSizes;  // expected download frames; checked when not empty
};

TEST(FilesTransfer, EveryByteArrivesBothWays) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  const roundTrip cases[] = {
      {0, {}, {}},
      {1, {}, {1}},
      {100000, {}, {32768, 32768, 32768, 1696}},
      {1 << 20, {262144, 524288, 786432, 1048576}, {}},
      {64u << 20, {}, {}},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = randomBytes(c.size, static_cast<unsigned>(c.size));
    const auto name = "f" + std::to_string(c.size) + ".bin";
    auto put = service::putFile(f.conn(), ++id, name, data);
    ASSERT_TRUE(put) << put.error().text();
    ASSERT_TRUE(put->ack.OK) << put->ack.Code;
    EXPECT_EQ(put->ack.Name, name);
    ASSERT_TRUE(put->done) << (put->abort ? put->abort->Code : "");
    EXPECT_TRUE(put->done->OK) << put->done->Code;
    EXPECT_EQ(put->done->Name, name);
    EXPECT_EQ(put->done->Size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(put->done->SHA256, digestOf(data));
    EXPECT_EQ(sha256sum(f.dir / name), digestOf(data));
    if (!c.acks.empty()) {
      EXPECT_EQ(put->acks, c.acks);
    }
    EXPECT_EQ(put->acks.size(), c.size / 262144) << "one per 256 KiB written, none for the remainder";
    struct stat st {};
    ASSERT_EQ(::stat((f.dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto get = service::getFile(f.conn(), ++id, name);
    ASSERT_TRUE(get) << get.error().text();
    ASSERT_TRUE(get->ack.OK) << get->ack.Code;
    EXPECT_EQ(get->ack.Size, static_cast<std::int64_t>(c.size));
    ASSERT_TRUE(get->end) << (get->abort ? get->abort->Code : "");
    EXPECT_EQ(get->end->Size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(get->end->SHA256, sha256sum(f.dir / name));
    EXPECT_TRUE(get->data == data);
    EXPECT_FALSE(get->anyFlags);
    for (std::size_t i = 0; i < get->seqs.size(); ++i) ASSERT_EQ(get->seqs[i], i);
    if (!c.frameSizes.empty()) {
      EXPECT_EQ(get->sizes, c.frameSizes);
    }
    EXPECT_EQ(get->sizes.size(), (c.size + 32767) / 32768);
  }
  EXPECT_TRUE(f.l.agent->awaitLog("dosya yuklendi"));
  EXPECT_TRUE(f.l.agent->awaitLog("dosya indirme tamam"));
}

TEST(FilesTransfer, UploadNamesAreCleanedAndMadeUnique) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  fs::create_directories(f.dir);
  writeFile(f.dir / "report.txt", base::asBytes("old"));
  writeFile(f.dir / "report (1).txt", base::asBytes("older"));
  const base::Bytes data = randomBytes(10);
  const std::pair<std::string, std::string> cases[] = {
      {"report.txt", "report (2).txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"con.txt", "_con.txt"},
  };
  std::uint64_t id = 0;
  for (const auto& [asked, stored] : cases) {
    auto put = service::putFile(f.conn(), ++id, asked, data);
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(put->ack.Name, stored);
    ASSERT_TRUE(put->done);
    EXPECT_EQ(put->done->Name, stored);
    EXPECT_EQ(sha256sum(f.dir / stored), digestOf(data));
  }
  // (Bytes that are not UTF-8 cannot travel in JSON text; the name rules' own tests cover them.)
  for (const std::string bad : {"../x", "a/b", "..", " . ", "a\x01", "\xc2\x85"}) {
    auto put = service::putFile(f.conn(), ++id, bad, data);
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_FALSE(put->ack.OK) << bad;
    EXPECT_EQ(put->ack.Code, "bad_name") << bad;
    EXPECT_EQ(put->ack.Message, "gecersiz dosya adi");
  }
  auto get = service::getFile(f.conn(), ++id, std::string(1000, 'a'));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->ack.Code, "bad_name");
  EXPECT_EQ(awaitEntries(f.dir, {"report.txt", "report (1).txt", "report (2).txt", "a_b_.txt", "_con.txt"}),
            (std::set<std::string>{"report.txt", "report (1).txt", "report (2).txt", "a_b_.txt", "_con.txt"}));
}

TEST(FilesTransfer, SizeAndDigestFailuresLeaveNoFile) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  const auto data = randomBytes(100000);

  auto over = service::putFile(f.conn(), 1, "over.bin", data, FilePut{.declaredSize = 99999});
  ASSERT_TRUE(over) << over.error().text();
  ASSERT_TRUE(over->ack.OK);
  ASSERT_TRUE(over->abort);
  EXPECT_EQ(over->abort->Code, "too_large");
  EXPECT_EQ(over->abort->Message, "bildirilen boyut asildi");
  EXPECT_FALSE(over->done);

  std::string upper = digestOf(data);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto loud = service::putFile(f.conn(), 2, "upper.bin", data, FilePut{.sha256 = upper});
  ASSERT_TRUE(loud) << loud.error().text();
  ASSERT_TRUE(loud->done);
  EXPECT_FALSE(loud->done->OK);
  EXPECT_EQ(loud->done->Code, "checksum");
  EXPECT_EQ(loud->done->Message, "boyut veya sha256 uyusmuyor");
  EXPECT_EQ(loud->done->Name, "");
  EXPECT_EQ(loud->done->Size, 100000);
  EXPECT_EQ(loud->done->SHA256, digestOf(data));
  EXPECT_TRUE(f.l.agent->awaitLog("dosya sha256 uyusmazligi"));

  auto shortEnd = service::putFile(f.conn(), 3, "short.bin", data, FilePut{.endSize = 99999});
  ASSERT_TRUE(shortEnd);
  ASSERT_TRUE(shortEnd->done);
  EXPECT_EQ(shortEnd->done->Code, "checksum");

  for (const std::int64_t size : {std::int64_t{-1}, (std::int64_t{2} << 30) + 1}) {
    auto big = service::putFile(f.conn(), 4, "big.bin", data, FilePut{.declaredSize = size});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->ack.Code, "too_large");
    EXPECT_EQ(big->ack.Message, "dosya boyutu siniri: 2147483648 bayt");
  }
  EXPECT_EQ(awaitEntries(f.dir, {}), std::set<std::string>{});
  EXPECT_TRUE(f.l.agent->awaitLog("dosya yukleme basarisiz"));
}

TEST(FilesTransfer, LimitsOfConcurrentTransfersAndIds) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto& c = f.conn();
  for (std::uint64_t id : {1, 2, 3}) {
    ASSERT_TRUE(service::sendFileOpen(c, id, "put", "p" + std::to_string(id), 10));
    auto ack = awaitRecord<protocol::FileOpenAck>(c, "file_open_ack");
    ASSERT_TRUE(ack && ack->OK);
  }
  struct refusal {
    std::uint64_t id;
    std::string dir;
    std::string code, message;
  };
  const refusal cases[] = {
      {4, "put", "busy", "es zamanli aktarim siniri"},
      {4, "get", "busy", "es zamanli aktarim siniri"},
      {2, "put", "protocol", "es zamanli aktarim siniri"},
      {5, "sideways", "protocol", "bilinmeyen yon"},
  };
  fs::create_directories(f.dir);
  writeFile(f.dir / "g", base::asBytes("x"));
  for (const auto& r : cases) {
    ASSERT_TRUE(service::sendFileOpen(c, r.id, r.dir, r.dir == "get" ? "g" : "q", 10));
    auto ack = awaitRecord<protocol::FileOpenAck>(c, "file_open_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->XferID, r.id);
    EXPECT_FALSE(ack->OK);
    EXPECT_EQ(ack->Code, r.code) << r.dir;
    EXPECT_EQ(ack->Message, r.message);
  }
  // Once a transfer ended, its id and its slot are free again.
  ASSERT_TRUE(c.sendText(R"({"type":"file_abort","xfer_id":2})"));
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    ASSERT_TRUE(service::sendFileOpen(c, 2, "put", "again", 10));
    auto ack = awaitRecord<protocol::FileOpenAck>(c, "file_open_ack");
    ASSERT_TRUE(ack);
    reopened = ack->OK;
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reopened);
}

TEST(FilesTransfer, OnlyRegularFilesAreSent) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  fs::create_directories(f.dir / "folder");
  writeFile(f.tmp->path() / "outside", base::asBytes("secret"));
  fs::create_symlink(f.tmp->path() / "outside", f.dir / "link");
  ASSERT_EQ(::mkfifo((f.dir / "pipe").c_str(), 0600), 0);
  std::uint64_t id = 0;
  for (const char* name : {"link", "folder", "missing", "pipe"}) {
    auto get = service::getFile(f.conn(), ++id, name);
    ASSERT_TRUE(get) << get.error().text();
    EXPECT_FALSE(get->ack.OK) << name;
    EXPECT_EQ(get->ack.Code, "not_found") << name;
    EXPECT_EQ(get->ack.Message, "dosya bulunamadi") << name;
  }
}

TEST(FilesTransfer, ListingShowsTheNewestRegularFiles) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto missing = service::listFiles(f.conn(), 1);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->Dir, f.dir.string());
  EXPECT_TRUE(missing->Files.empty());
  EXPECT_EQ(missing->Code, "");

  fs::create_directories(f.dir / ".quarno-partial");
  fs::create_directories(f.dir / "sub");
  fs::create_symlink("f0", f.dir / "link");
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1000);
  for (int i = 0; i < 600; ++i) {
    const auto p = f.dir / ("f" + std::to_string(i));
    writeFile(p, base::Bytes(static_cast<std::size_t>(i % 7)));
    fs::last_write_time(p, base + std::chrono::hours(i));
  }
  auto list = service::listFiles(f.conn(), 2);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->Files.size(), 500u);
  for (int k = 0; k < 500; ++k) {
    const int i = 599 - k;
    EXPECT_EQ(list->Files[k].Name, "f" + std::to_string(i));
    EXPECT_EQ(list->Files[k].Size, i % 7);
  }
  EXPECT_GT(list->Files[0].ModTime, list->Files[499].ModTime);
}

TEST(FilesTransfer, ListingsBeyondFourInFlightAreAnsweredBusy) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto& c = f.conn();
  fs::create_directories(f.dir);
  writeFile(f.dir / "a", base::asBytes("x"));
  auto sendList = [&](std::uint64_t id) {
    return c.sendText(R"({"type":"file_list","req_id":)" + std::to_string(id) + "}");
  };
  {
    // Scans that cannot finish, as of a slow or huge folder.
    blockedPool slowDisk;
    for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(sendList(id));
    auto busy = awaitRecord<protocol::FileListResult>(c, "file_list_result", 5s);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->ReqID, 5u);
    EXPECT_EQ(busy->Code, "busy");
    EXPECT_EQ(busy->Message, "es zamanli aktarim siniri");
    EXPECT_EQ(busy->Dir, f.dir.string());
    EXPECT_TRUE(busy->Files.empty());
    EXPECT_FALSE(awaitRecord<protocol::FileListResult>(c, "file_list_result", 300ms)) << "only the fifth is refused";
  }
  std::set<std::uint64_t> answered;
  for (int i = 0; i < 4; ++i) {
    auto r = awaitRecord<protocol::FileListResult>(c, "file_list_result", 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, "");
    ASSERT_EQ(r->Files.size(), 1u);
    EXPECT_EQ(r->Files[0].Name, "a");
    answered.insert(r->ReqID);
  }
  EXPECT_EQ(answered, (std::set<std::uint64_t>{1, 2, 3, 4}));
  // The slots are free again once the scans ended.
  for (std::uint64_t id = 6; id <= 10; ++id) {
    auto r = service::listFiles(c, id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Code, "") << id;
    EXPECT_EQ(r->Files.size(), 1u);
  }
}

TEST(FilesTransfer, AFolderThatCannotBeMadeOrReadIsAnIOError) {
  auto tmp = fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  writeFile(tmp->path() / "plain", base::asBytes("not a folder"));
  auto f = startFilesLink([&](Options& o) { o.FileDir = (tmp->path() / "plain" / "transfers").string(); });
  ASSERT_TRUE(f.l.conn);
  auto put = service::putFile(f.conn(), 1, "x.bin", base::asBytes("x"));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->ack.Code, "io");
  EXPECT_EQ(put->ack.Message, "klasor olusturulamadi");
  auto list = service::listFiles(f.conn(), 2);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Code, "io");
  EXPECT_EQ(list->Message, "klasor okunamadi");
  EXPECT_TRUE(list->Files.empty());
}

}  // namespace
}  // namespace agent::testing
