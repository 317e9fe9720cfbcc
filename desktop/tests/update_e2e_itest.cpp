// The self-update across processes: builds of the headless test program at
// version 1.0.0 (A), 1.1.0 (B) and "dev", linked with the tests' key, A
// installed as a copy in a folder of the test's own and updated to B from
// the TLS stand-in.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "update_support.hpp"

namespace desktop::testing {
namespace {

namespace json = boost::json;

// The program's copy without debug sections: a build with them is larger
// than an update may be.
bool strippedCopy(const fs::path& from, const fs::path& to) {
  auto r = fixtures::runShell("objcopy --strip-debug '" + from.string() + "' '" + to.string() + "'");
  if (r.exit != 0) ADD_FAILURE() << r.output;
  return r.exit == 0;
}

std::vector<std::string> cmdlineOf(pid_t pid) {
  std::vector<std::string> out;
  const std::string raw = readAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readAll(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

class UpdateAcrossProcesses : public UpdateTest {
 protected:
  // The program at `path`, its standard input a FIFO the test writes calls to.
  base::Result<fixtures::ChildProcess> startProgram(const fs::path& path) {
    const fs::path fifo = root / ("calls-" + std::to_string(++programs_));
    if (::mkfifo(fifo.c_str(), 0600) != 0) return base::fail("mkfifo");
    fixtures::ChildOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec '" + path.string() + "' --keep-open < '" + fifo.string() + "'"};
    o.env = {"HOME=" + (root / "home").string(),
             "XDG_CACHE_HOME=" + (root / "cache").string(),
             "LANG=C",
             "SSL_CERT_FILE=" + (root / "ca.pem").string(),
             "TMPDIR=" + tmp.string(),
             "PATH=/usr/bin:/bin"};
    auto c = fixtures::ChildProcess::start(std::move(o));
    // Read and write: the open does not wait for the reader.
    calls_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    return c;
  }
  void call(int id, const std::string& method) {
    const std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}\n";
    ASSERT_EQ(::write(calls_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  static base::Result<json::object> resultOf(fixtures::ChildProcess& c, int id) {
    return c.awaitJSON([id](const json::object& o) { return o.contains("id") && o.at("id") == id; }, 20s);
  }
  void serveUpdate(const std::string& body) {
    serveManifest(manifestText(
        "1.1.0", {{"linux/amd64", {"quarno-app", sha256Hex(body), static_cast<std::int64_t>(body.size())}}}));
    srv->setFileRoute("/bin/quarno-app", {.file = (root / "b").string()});
  }
  void TearDown() override {
    if (calls_ >= 0) ::close(calls_);
    UpdateTest::TearDown();
  }

  const fs::path builds{QN_APP_STDIO_UPD_DIR};

 private:
  int calls_ = -1;
  int programs_ = 0;
};

TEST_F(UpdateAcrossProcesses, DevBuildNeverReportsAnUpdate) {
  serveManifest(manifestText("1.1.0", {{"linux/amd64", {"f", std::string(64, 'a'), 1}}}));
  auto dev = startProgram(builds / "quarno-app-stdio-upd-dev");
  ASSERT_TRUE(dev) << dev.error().text();
  call(1, "CheckForUpdate");
  auto got = resultOf(*dev, 1);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("result"),
            json::parse(R"({"current":"dev","latest":"1.1.0","available":false,)"
                        R"("can_apply":true,"notes_url":"https://quarno.io/en/updates?utm_source=desktop"})"));
}

TEST_F(UpdateAcrossProcesses, VersionAInstallsBAndBStartsAfterAExits) {
  const fs::path installDir = root / "install";
  fs::create_directories(installDir);
  const fs::path exe = installDir / "quarno-app";
  ASSERT_TRUE(strippedCopy(builds / "quarno-app-stdio-upd-a", exe));
  const fs::path servedB = root / "b";
  ASSERT_TRUE(strippedCopy(builds / "quarno-app-stdio-upd-b", servedB));
  // An update may be at most 200 MiB; a sanitizer build is larger even
  // without its debug information.
  if (fs::file_size(servedB) > (200u << 20))
    GTEST_SKIP() << "the program is " << fs::file_size(servedB)
                 << " bytes stripped, over the 200 MiB an update may have (a sanitizer build)";
  const std::string b = readAll(servedB);
  ASSERT_NE(b, readAll(exe));
  serveUpdate(b);
  writeFile((installDir / "quarno-app.old").string(), "left by an older update");

  auto a = startProgram(exe);
  ASSERT_TRUE(a) << a.error().text();
  call(1, "GetVersion");
  auto version = resultOf(*a, 1);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->at("result"), "1.0.0");

  call(2, "InstallUpdate");
  auto restart = a->awaitJSON(
      [](const json::object& o) {
        return o.contains("event") && o.at("event") == "update:progress" && o.at("data").at("phase") == "restart";
      },
      60s);
  ASSERT_TRUE(restart) << restart.error().text();
  const auto restartAt = std::chrono::steady_clock::now();
  // B is running, waiting for A to go.
  const auto kids = childrenOf(a->pid());
  ASSERT_EQ(kids.size(), 1u);
  // Caught between its start and its exec, the child shows no command line yet.
  std::vector<std::string> cmdline = cmdlineOf(kids[0]);
  for (int i = 0; i < 200 && (cmdline.empty() || cmdline[0] != exe.string()); ++i) {
    std::this_thread::sleep_for(10ms);
    cmdline = cmdlineOf(kids[0]);
  }
  EXPECT_THAT(cmdline, ::testing::ElementsAre(exe.string(), "--qn-wait-pid", std::to_string(a->pid())));
  auto installed = resultOf(*a, 2);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->at("result"), "");

  auto code = a->wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // After the pause before the shell's quit, well within the time the restart allows.
  const auto took = std::chrono::steady_clock::now() - restartAt;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_EQ(readAll(exe), b);

  // B's start removes what the update left beside it.
  for (int i = 0; i < 200 && fs::exists(installDir / ".quarno-app.old"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_THAT(listing(installDir), ::testing::ElementsAre("quarno-app"));
  EXPECT_THAT(listing(tmp), ::testing::IsEmpty());
}

}  // namespace
}  // namespace desktop::testing
