// Transfers under way: the credit window and the rate of downloads, files
// that change while they are sent, cancels from either side and the link's
// end, and permission changes that leave running transfers alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "files_itest_util.hpp"
#include "protocol/frame.hpp"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using service::FileGet;
using service::FilePut;

constexpr std::int64_t window = 1 << 20;

base::Result<void> sendAck(service::Connection& c, std::uint64_t id, std::int64_t bytes) {
  return c.sendText(R"({"type":"file_ack","xfer_id":)" + std::to_string(id) + R"(,"bytes":)" + std::to_string(bytes) +
                    "}");
}

// Opens a download and takes its frames without acknowledging them, until
// the agent stops at its credit window; returns the bytes received.
std::int64_t openAndDrainWindow(service::Connection& c, std::uint64_t id, const std::string& name) {
  EXPECT_TRUE(service::sendFileOpen(c, id, "get", name));
  auto ack = awaitRecord<protocol::FileOpenAck>(c, "file_open_ack");
  EXPECT_TRUE(ack && ack->OK);
  std::int64_t received = 0;
  while (auto m = service::nextOfTransfer(c, id, 300ms)) {
    EXPECT_TRUE(m->binary) << m->data;
    received += static_cast<std::int64_t>(m->data.size() - protocol::FrameHeaderSize);
  }
  return received;
}

// Acknowledges every frame of a download that already received `received`
// bytes, until its last word (a text message), which it returns.
base::Result<service::Message> ackUntilEnd(service::Connection& c, std::uint64_t id, std::int64_t received) {
  if (auto r = sendAck(c, id, received); !r) return base::fail(r.error());
  for (;;) {
    auto m = service::nextOfTransfer(c, id, 5s);
    if (!m || !m->binary) return m;
    received += static_cast<std::int64_t>(m->data.size() - protocol::FrameHeaderSize);
    if (auto r = sendAck(c, id, received); !r) return base::fail(r.error());
  }
}

TEST(FilesControl, DownloadsStopAtTheWindowAndNoticeChangedFiles) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto& c = f.conn();
  fs::create_directories(f.dir);
  const auto data = randomBytes(3 << 20);
  writeFile(f.dir / "grows", data);
  writeFile(f.dir / "shrinks", data);

  EXPECT_EQ(openAndDrainWindow(c, 1, "grows"), window) << "1 MiB unacknowledged at most";
  {
    std::ofstream out(f.dir / "grows", std::ios::binary | std::ios::app);
    out << "more";
  }
  EXPECT_EQ(openAndDrainWindow(c, 2, "shrinks"), window);
  ASSERT_EQ(::truncate((f.dir / "shrinks").c_str(), 2 << 20), 0);

  // Acknowledging everything lets both run to their (changed) ends.
  for (std::uint64_t id : {1, 2}) {
    auto last = ackUntilEnd(c, id, window);
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(last->type, "file_abort") << last->data;
    protocol::FileAbort a;
    ASSERT_TRUE(base::json::decode(last->data, a));
    EXPECT_EQ(a.Code, "changed");
    EXPECT_EQ(a.Message, "dosya aktarim sirasinda degisti");
  }
}

TEST(FilesControl, AnAcknowledgementBeyondWhatWasSentStopsTheDownloadSilently) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto& c = f.conn();
  fs::create_directories(f.dir);
  writeFile(f.dir / "big", randomBytes(3 << 20));
  EXPECT_EQ(openAndDrainWindow(c, 7, "big"), window);
  ASSERT_TRUE(sendAck(c, 7, window + 1));
  auto m = service::nextOfTransfer(c, 7, 500ms);
  EXPECT_FALSE(m) << "nothing more, not even an abort: " << m->data;
  // The transfer is gone: its id opens a new one.
  auto again = service::getFile(c, 7, "big");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->ack.OK) << again->ack.Code;
  EXPECT_TRUE(again->end);
}

TEST(FilesControl, DownloadRateHoldsAfterTheBurst) {
  constexpr double rate = 4 << 20;
  auto f = startFilesLink([](Options& o) { o.timings.FileRate = static_cast<std::int64_t>(rate); });
  ASSERT_TRUE(f.l.conn);
  fs::create_directories(f.dir);
  constexpr std::size_t size = 2 << 20;
  writeFile(f.dir / "paced", randomBytes(size));
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  FileGet g;
  g.onData = [&](base::ByteView) { arrivals.push_back(std::chrono::steady_clock::now()); };
  const auto asked = std::chrono::steady_clock::now();
  auto get = service::getFile(f.conn(), 1, "paced", g);
  ASSERT_TRUE(get) << get.error().text();
  ASSERT_TRUE(get->end);
  ASSERT_EQ(arrivals.size(), size / 32768);
  // The first eighth of a second's worth goes at once; the rest at the rate.
  const double burst = rate / 8;
  // Timed from the request, which comes before the limiter starts, so a late
  // first arrival on a loaded machine cannot make the rate look higher. Load
  // (sanitisers, parallel tests) only makes it slower: the lower bound just
  // catches a limiter that throttles far below what was asked.
  const double seconds = std::chrono::duration<double>(arrivals.back() - asked).count();
  const double measured = (static_cast<double>(size) - burst) / seconds;
  EXPECT_LE(measured, rate * 1.05) << seconds << " s";
  EXPECT_GE(measured, rate * 0.25) << seconds << " s";
}

TEST(FilesControl, CancelsFromEitherSideAndTheLinksEndLeaveNoPartialFile) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto& c = f.conn();
  const auto piece = randomBytes(32768);

  // The service aborts halfway.
  ASSERT_TRUE(service::sendFileOpen(c, 1, "put", "peer.bin", 10 * 32768));
  ASSERT_TRUE(awaitRecord<protocol::FileOpenAck>(c, "file_open_ack"));
  for (std::uint32_t s = 0; s < 5; ++s) ASSERT_TRUE(c.sendFrame(protocol::FrameFileData, 1, s, false, piece));
  EXPECT_EQ(awaitEntries(f.dir, {"peer.bin", ".quarno-partial"}).size(), 2u) << "the name is reserved at once";
  ASSERT_TRUE(c.sendText(R"({"type":"file_abort","xfer_id":1})"));
  EXPECT_EQ(awaitEntries(f.dir, {}), std::set<std::string>{});

  // The service ignores the acknowledgements (and the disk is slow): the
  // agent aborts once, at a full queue.
  std::optional<blockedPool> slowDisk(std::in_place);
  auto flood = service::putFile(c, 2, "flood.bin", randomBytes(200 * 32768), FilePut{.paced = false});
  slowDisk.reset();
  ASSERT_TRUE(flood) << flood.error().text();
  ASSERT_TRUE(flood->abort);
  EXPECT_EQ(flood->abort->Code, "protocol");
  EXPECT_EQ(flood->abort->Message, "kredi penceresi asildi");
  EXPECT_FALSE(service::nextOfTransfer(c, 2, 300ms)) << "exactly one abort";
  EXPECT_EQ(awaitEntries(f.dir, {}), std::set<std::string>{});

  // The link ends in the middle of an upload.
  ASSERT_TRUE(service::sendFileOpen(c, 3, "put", "cut.bin", 10 * 32768));
  ASSERT_TRUE(awaitRecord<protocol::FileOpenAck>(c, "file_open_ack"));
  ASSERT_TRUE(c.sendFrame(protocol::FrameFileData, 3, 0, false, piece));
  ASSERT_TRUE(c.drop());
  EXPECT_EQ(awaitEntries(f.dir, {}), std::set<std::string>{});
}

// What an upload holds received and not yet written is bounded in bytes too:
// large frames sent at once, past the acknowledgements, behind a disk that
// takes nothing, are cut off long before 64 of them wait.
TEST(FilesControl, AnUploadHoldsAtMostTwoMebibytesNotYetWritten) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto& c = f.conn();
  constexpr std::size_t piece = 256 << 10;
  struct flood {
    std::uint64_t id;
    std::size_t pieces;
    bool aborted;
  };
  const flood cases[] = {{1, 8, false}, {2, 9, true}, {3, 12, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pieces);
    const auto data = randomBytes(piece * k.pieces, static_cast<unsigned>(k.id));
    const auto name = "held" + std::to_string(k.id);
    ASSERT_TRUE(service::sendFileOpen(c, k.id, "put", name, static_cast<std::int64_t>(data.size())));
    auto ack = awaitRecord<protocol::FileOpenAck>(c, "file_open_ack");
    ASSERT_TRUE(ack && ack->OK);
    {
      blockedPool slowDisk;
      for (std::size_t i = 0; i < k.pieces; ++i) {
        ASSERT_TRUE(c.sendFrame(protocol::FrameFileData, k.id, static_cast<std::uint32_t>(i), false,
                                base::ByteView(data).subspan(i * piece, piece)));
      }
      auto m = service::nextOfTransfer(c, k.id, k.aborted ? 5000ms : 300ms);
      if (!k.aborted) {
        EXPECT_FALSE(m) << "2 MiB may wait: " << m->data;
        continue;
      }
      ASSERT_TRUE(m);
      ASSERT_EQ(m->type, "file_abort") << m->data;
      protocol::FileAbort a;
      ASSERT_TRUE(base::json::decode(m->data, a));
      EXPECT_EQ(a.Code, "protocol");
      EXPECT_EQ(a.Message, "kredi penceresi asildi");
    }
    EXPECT_FALSE(service::nextOfTransfer(c, k.id, 300ms)) << "exactly one abort";
  }
  // The upload that stayed within the bound ends well once the disk moves.
  ASSERT_TRUE(c.sendText(R"({"type":"file_end","xfer_id":1,"size":)" + std::to_string(8 * piece) + R"(,"sha256":")" +
                         digestOf(randomBytes(8 * piece, 1)) + R"("})"));
  auto done = awaitRecord<protocol::FileDone>(c, "file_done");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->OK) << done->Code;

  // A service that keeps to its pace is never cut short, however slow the disk.
  std::optional<blockedPool> slowDisk(std::in_place);
  std::thread release([&] {
    std::this_thread::sleep_for(500ms);
    slowDisk.reset();
  });
  auto paced = service::putFile(c, 4, "paced.bin", randomBytes(4 << 20));
  release.join();
  ASSERT_TRUE(paced) << paced.error().text();
  ASSERT_TRUE(paced->done) << (paced->abort ? paced->abort->Message : "");
  EXPECT_TRUE(paced->done->OK);
  EXPECT_EQ(awaitEntries(f.dir, {"held1", "paced.bin"}), (std::set<std::string>{"held1", "paced.bin"}));
}

TEST(FilesControl, RunningDownloadsOutliveRevokedPermissions) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto& c = f.conn();
  fs::create_directories(f.dir);
  const auto data = randomBytes(3 << 20);
  writeFile(f.dir / "keep", data);
  EXPECT_EQ(openAndDrainWindow(c, 1, "keep"), window);

  f.l.agent->agent().CloseSessions();
  (void)f.l.agent->agent().SetCaps(false, std::nullopt);
  protocol::AgentSettings s;
  s.AllowScreen = false;
  ASSERT_TRUE(c.sendConfigUpdate({}, s));
  // The gate closes for new transfers ...
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    ASSERT_TRUE(service::sendFileOpen(c, 9, "get", "keep"));
    auto ack = awaitRecord<protocol::FileOpenAck>(c, "file_open_ack");
    ASSERT_TRUE(ack);
    refused = ack->Code == "disabled";
    if (ack->OK) {
      ASSERT_TRUE(c.sendText(R"({"type":"file_abort","xfer_id":9})"));
    }
  }
  ASSERT_TRUE(refused);
  // ... while the running download still takes its acknowledgements and ends.
  auto last = ackUntilEnd(c, 1, window);
  ASSERT_TRUE(last) << last.error().text();
  ASSERT_EQ(last->type, "file_end") << last->data;
  protocol::FileEnd e;
  ASSERT_TRUE(base::json::decode(last->data, e));
  EXPECT_EQ(e.Size, 3 << 20);
  EXPECT_EQ(e.SHA256, digestOf(data));
  auto list = service::listFiles(c, 3);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Code, "disabled");
}

}  // namespace
}  // namespace agent::testing
