// Installing an update in-process: the download through the stand-in, the
// replacement of a stand-in executable, the restart into it, and every way
// an installation can fail.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "catalogue/catalogue.hpp"
#include "update/update.hpp"
#include "update_support.hpp"

namespace desktop::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct progress {
  std::string phase;
  std::int64_t done = 0, total = 0;
  std::chrono::steady_clock::time_point at;
};

class UpdateInstall : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    fs::create_directories(root / "app");
    exe = root / "app" / "quarno-desktop";
    writeFile(exe.string(), "#!/bin/sh\nexit 0\n");
    fs::permissions(exe, fs::perms::owner_all);
    deps.ownExe = [this] { return base::Result<std::string>(exe.string()); };
    deps.exitProcess = [this](int code) { exitCode = code; };
    deps.timings.RestartDisconnect = 10ms;
    deps.timings.RestartBeforeQuit = 1ms;
    deps.timings.RestartBeforeExit = 1ms;
    shell.onEmit = [this](const RecordingShell::Event& e) {
      if (e.name != "update:progress") return;
      auto o = e.json().as_object();
      std::lock_guard lock(mu);
      seen.push_back({std::string(o.at("phase").as_string()), o.at("done").as_int64(), o.at("total").as_int64(),
                      std::chrono::steady_clock::now()});
    };
  }

  // The new executable: a script that records the arguments it was started with.
  std::string newProgram() const { return "#!/bin/sh\necho \"$@\" > '" + (root / "started").string() + "'\n"; }
  // Serves `body` as the update file `name` under a manifest of version 9.0.0.
  void serveUpdate(const std::string& name, service::FileRoute route, const std::string& digest, std::int64_t size,
                   const std::string& path = "") {
    serveManifest(manifestText("9.0.0", {{"linux/amd64", {name, digest, size}}}));
    srv->setFileRoute(path.empty() ? "/bin/" + name : path, std::move(route));
  }
  std::vector<progress> progressEvents() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& p : progressEvents()) out.push_back(p.phase);
    return out;
  }

  fs::path exe;
  std::atomic<int> exitCode{-1};
  std::mutex mu;
  std::vector<progress> seen;
};

// A CONNECT proxy on loopback that tunnels every request it accepts and
// keeps their request lines.
class ConnectProxy {
 public:
  ConnectProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 8) != 0) return;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char ch;
      while (!head.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1) head.push_back(ch);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      // "CONNECT 127.0.0.1:PORT HTTP/1.1"
      const auto colon = head.find(':');
      const int port = std::atoi(head.c_str() + colon + 1);
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!::write(c, ok.data(), ok.size());
        pump(c, up);
      }
      ::close(up);
      ::close(c);
    }
  }
  static void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(fds, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(UpdateInstall, OnlyTheDownloadTakesTheProxyFromTheEnvironment) {
  ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  make();
  const std::string body = newProgram();
  serveUpdate("f", {.body = body}, sha256Hex(body), 0);
  EXPECT_EQ(app->InstallUpdate(), "");
  EXPECT_EQ(readAll(exe), body);
  EXPECT_THAT(proxy.requests(), ElementsAre("CONNECT " + srv->hostPort() + " HTTP/1.1"));

  // An exempt host is reached directly.
  ::setenv("no_proxy", "localhost,127.0.0.1", 1);
  writeFile(exe.string(), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(app->InstallUpdate(), "");
  EXPECT_EQ(proxy.requests().size(), 1u);
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
}

TEST_F(UpdateInstall, InstallsRestartsAndQuits) {
  make();
  const std::string body = newProgram();
  // An upper-case digest matches; a name that needs encoding reaches the server encoded.
  serveUpdate("quarno desktop", {.body = body}, base::toUpperASCII(sha256Hex(body)),
              static_cast<std::int64_t>(body.size()), "/bin/quarno%20desktop");
  EXPECT_EQ(app->InstallUpdate(), "");
  EXPECT_EQ(readAll(exe), body);
  EXPECT_EQ(readAll(root / "app" / ".quarno-desktop.old"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The new program was started with our process id to wait for.
  // Generous: a loaded machine may take seconds to start a process.
  for (int i = 0; i < 500 && !fs::exists(root / "started"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readAll(root / "started"), "--qn-wait-pid " + std::to_string(::getpid()) + "\n");
  for (int i = 0; i < 500 && exitCode.load() < 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(exitCode.load(), 0);
  EXPECT_THAT(shell.requests(), Contains("quit"));
  // The start, the first read, the end of the data.
  EXPECT_THAT(phases(), ElementsAre("download", "download", "download", "apply", "restart"));
  EXPECT_EQ(progressEvents().front().total, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(progressEvents()[2].done, static_cast<std::int64_t>(body.size()));
  EXPECT_THAT(listing(tmp), IsEmpty());
}

TEST_F(UpdateInstall, RefusalsAndFailuresLeaveTheExecutableAndNoTemporaryFile) {
  make();
  const std::string body = newProgram();
  const std::string sha = sha256Hex(body);
  const auto size = static_cast<std::int64_t>(body.size());
  const std::string download = "open https://quarno.io/download?utm_source=desktop";
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string want;
    bool opensDownloadPage = false;
  } cases[] = {
      {"not newer",
       [&] {
         serveManifest(manifestText("0.4.7", {{"linux/amd64", {"f", sha, size}}}));
       },
       tm("upd.latest")},
      {"no entry for this platform",
       [&] {
         serveManifest(manifestText("9.0.0", {{"darwin/amd64", {"f", sha, size}}}));
       },
       tm("upd.noPlatform"), true},
      {"an entry without digest",
       [&] {
         serveManifest(manifestText("9.0.0", {{"linux/amd64", {"f", "", size}}}));
       },
       tm("upd.noPlatform"), true},
      {"a name with a folder",
       [&] {
         serveManifest(manifestText("9.0.0", {{"linux/amd64", {"x/f", sha, size}}}));
       },
       tm("upd.readFail")},
      {"a name with a backslash",
       [&] {
         serveManifest(manifestText("9.0.0", {{"linux/amd64", {"x\\\\f", sha, size}}}));
       },
       tm("upd.readFail")},
      {"a bad signature",
       [&] {
         serveManifest(manifestText("9.0.0", {{"linux/amd64", {"f", sha, size}}}));
         srv->setFileRoute("/bin/desktop.json.sig", {.body = "not base64\n"});
       },
       tm("upd.notApplied", "")},
      {"wrong digest", [&] { serveUpdate("f", {.body = body}, std::string(64, '0'), size); }, tm("upd.shaMismatch")},
      {"wrong size", [&] { serveUpdate("f", {.body = body}, sha, size + 1); }, tm("upd.sizeMismatch")},
      {"HTTP error", [&] { serveUpdate("f", {.status = 500}, sha, size); }, tm("upd.dlFailHTTP", 500)},
      {"connection cut before the declared length", [&] { serveUpdate("f", {.body = body, .cutAfter = 5}, sha, size); },
       tm("upd.dlFail")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.clear();
    c.serve();
    const std::string got = app->InstallUpdate();
    if (c.name == "a bad signature") {
      EXPECT_THAT(got, ::testing::EndsWith("; update not applied"));
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(readAll(exe), "#!/bin/sh\nexit 0\n");
    EXPECT_THAT(listing(tmp), IsEmpty());
    EXPECT_EQ(c.opensDownloadPage, std::ranges::count(shell.requests(), download) == 1);
    // Every failure ends with an "error" progress event.
    ASSERT_FALSE(phases().empty());
    EXPECT_EQ(phases().back(), "error");
    EXPECT_EQ(progressEvents().back().done, 0);
    std::lock_guard lock(mu);
    seen.clear();
  }
  EXPECT_EQ(srv->fileRequests("/bin/x/f"), 0);
  EXPECT_EQ(exitCode.load(), -1);
}

TEST_F(UpdateInstall, ExeUnknownAndFailedReplacement) {
  make();
  const std::string body = newProgram();
  serveUpdate("f", {.body = body}, sha256Hex(body), 0);
  bool known = false;
  deps.ownExe = [&] {
    if (known) return base::Result<std::string>((root / "missing-folder" / "quarno-desktop").string());
    return base::Result<std::string>(base::fail("unknown"));
  };
  app.reset();
  make();
  EXPECT_EQ(app->InstallUpdate(), tm("upd.noExe"));
  known = true;
  const std::string got = app->InstallUpdate();
  EXPECT_THAT(got, ::testing::StartsWith("Could not apply the update ("));
  EXPECT_THAT(shell.requests(), Contains("open https://quarno.io/download?utm_source=desktop"));
  EXPECT_THAT(listing(tmp), IsEmpty());
}

TEST_F(UpdateInstall, UnstartableNewVersionAsksForAManualRestart) {
  make();
  const std::string body =
      "\x7f"
      "ELF not really";
  serveUpdate("f", {.body = body}, sha256Hex(body), 0);
  EXPECT_EQ(app->InstallUpdate(), tm("upd.restartHand"));
  EXPECT_EQ(readAll(exe), body) << "the update stays installed";
  EXPECT_EQ(exitCode.load(), -1);
}

TEST_F(UpdateInstall, SizeBoundIsExactlyTwoHundredMebibytes) {
  make();
  for (std::int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const fs::path big = root / "big";
    // A script that runs (its tail is zeros, never reached), made sparse.
    writeFile(big.string(), "#!/bin/sh\nexit 0\n");
    fs::resize_file(big, static_cast<std::uintmax_t>(kUpdateDownloadMax + extra));
    auto digest = fixtures::runShell("sha256sum '" + big.string() + "' | cut -d' ' -f1");
    ASSERT_EQ(digest.exit, 0);
    // Size 0: only the bound can refuse the longer file.
    serveUpdate("f", {.file = big.string()}, std::string(base::trimSpace(digest.output)), 0);
    const std::string got = app->InstallUpdate();
    if (extra == 0) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(fs::file_size(exe), static_cast<std::uintmax_t>(kUpdateDownloadMax));
    } else {
      EXPECT_EQ(got, tm("upd.sizeMismatch"));
    }
    EXPECT_THAT(listing(tmp), IsEmpty());
    fs::remove(big);
  }
}

TEST_F(UpdateInstall, ProgressIsPacedAndCancelEndsTheDownload) {
  make();
  // 1.2 s of download at 100 kB/s.
  const std::string body(120'000, 'x');
  serveUpdate("f", {.body = body, .rate = 100'000}, sha256Hex(body), static_cast<std::int64_t>(body.size()));
  auto first = std::async(std::launch::async, [&] { return app->InstallUpdate(); });
  ASSERT_TRUE(shell.waitEvents([&](const auto&) { return progressEvents().size() >= 3; }));
  EXPECT_EQ(app->InstallUpdate(), tm("upd.busy"));
  app->CancelUpdate();
  EXPECT_EQ(first.get(), tm("upd.cancelled"));
  EXPECT_EQ(phases().back(), "error");
  EXPECT_THAT(listing(tmp), IsEmpty());
  EXPECT_EQ(readAll(exe), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(srv->fileRequests("/bin/f"), 1) << "the busy call downloaded nothing";

  // Uncancelled, the same download reports the first read, then at most
  // every 150 ms, and its end.
  {
    std::lock_guard lock(mu);
    seen.clear();
  }
  const std::string fast = newProgram() + std::string(120'000, '#');
  serveUpdate("f", {.body = fast, .rate = 100'000}, sha256Hex(fast), 0);
  auto second = std::async(std::launch::async, [&] { return app->InstallUpdate(); });
  ASSERT_TRUE(shell.waitEvents([&](const auto&) { return progressEvents().size() >= 2; }));
  EXPECT_EQ(app->InstallUpdate(), tm("upd.busy")) << "a second call does not disturb the first";
  EXPECT_EQ(second.get(), "");
  std::vector<progress> dl;
  for (const auto& p : progressEvents())
    if (p.phase == "download") dl.push_back(p);
  ASSERT_GE(dl.size(), 5u);
  EXPECT_EQ(dl[0].done, 0);
  EXPECT_EQ(dl[0].total, 0) << "the manifest gave no size";
  EXPECT_GT(dl[1].done, 0) << "the first read is reported";
  EXPECT_EQ(dl[1].total, static_cast<std::int64_t>(fast.size())) << "the total from the content length";
  EXPECT_EQ(dl.back().done, static_cast<std::int64_t>(fast.size()));
  // Timed at the event, a little after the report: a margin below 150 ms,
  // well above the 100 ms between the server's pieces.
  for (std::size_t i = 2; i + 1 < dl.size(); ++i) EXPECT_GE(dl[i].at - dl[i - 1].at, 140ms) << i;
}

}  // namespace
}  // namespace desktop::testing
