// An upload cut off by the death of the agent's process leaves its name
// reserved and its bytes aside; the next agent's file manager removes both
// when it starts, and nothing else of the folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "files_itest_util.hpp"
#include "fixtures/test_ca.hpp"
#include "protocol/frame.hpp"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

std::uintmax_t bytesAside(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / ".quarno-partial", ec)) n += e.file_size(ec);
  return n;
}

TEST(FilesInterrupted, TheNextAgentSweepsWhatAKilledOneLeft) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  ASSERT_TRUE(fixtures::writeFile(*home / "config.json", R"({"enable_screen":true})"));
  service::Options so;
  protocol::AgentSettings s;
  s.AllowScreen = true;
  so.handshake.ack.Settings = s;
  auto srv = startServer(so);
  ASSERT_TRUE(srv);
  fixtures::ChildOptions co;
  co.program = QN_AGENT_HOST_PATH;
  co.args = {"--server", srv->url(), "--config", (*home / "config.json").string()};
  co.env = {"HOME=" + home->path().string(), "XDG_CONFIG_HOME=" + (*home / "config").string(),
            "QUARNO_TOKEN=test-token"};
  auto host = fixtures::ChildProcess::start(co);
  ASSERT_TRUE(host) << host.error().text();
  auto connected = host->awaitJSON(
      [](const boost::json::object& o) {
        auto it = o.find("state");
        return it != o.end() && it->value().is_string() && it->value().as_string() == "connected";
      },
      10s);
  ASSERT_TRUE(connected) << connected.error().text();
  auto conn = srv->awaitConnection(5s);
  ASSERT_TRUE(conn) << conn.error().text();

  // The host's transfer folder, with files of the user's own.
  const auto dir = *home / "Downloads" / "Quarno";
  fs::create_directories(dir);
  writeFile(dir / "notes.txt", base::asBytes("notes"));
  writeFile(dir / "empty.txt", {});
  const auto piece = randomBytes(32768);
  ASSERT_TRUE(service::sendFileOpen(*conn, 1, "put", "cut.bin", 10 * 32768));
  auto ack = awaitRecord<protocol::FileOpenAck>(*conn, "file_open_ack");
  ASSERT_TRUE(ack);
  ASSERT_TRUE(ack->OK) << ack->Code;
  for (std::uint32_t seq = 0; seq < 3; ++seq)
    ASSERT_TRUE(conn->sendFrame(protocol::FrameFileData, 1, seq, false, piece));
  for (int i = 0; i < 500 && bytesAside(dir) < 3 * 32768; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bytesAside(dir), 3u * 32768) << "the bytes written aside";

  ASSERT_TRUE(host->signal(SIGKILL));
  auto code = host->wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
  ASSERT_EQ(entries(dir), (std::set<std::string>{"notes.txt", "empty.txt", "cut.bin", ".quarno-partial"}))
      << "what the killed upload left";
  EXPECT_EQ(fs::file_size(dir / "cut.bin"), 0u);

  auto next = startFilesLink([&](Options& o) { o.FileDir = dir.string(); });
  ASSERT_TRUE(next.l.conn);
  EXPECT_EQ(awaitEntries(dir, {"notes.txt", "empty.txt"}), (std::set<std::string>{"notes.txt", "empty.txt"}));
  EXPECT_TRUE(next.l.agent->awaitLog("yarim kalan yuklemeler silindi"));
  // The name is free again for the next upload of it.
  const auto data = randomBytes(1000);
  auto put = service::putFile(next.conn(), 2, "cut.bin", data);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(put->ack.Name, "cut.bin");
  ASSERT_TRUE(put->done);
  EXPECT_TRUE(put->done->OK);
}

}  // namespace
}  // namespace agent::testing
