// The self-update across processes: test hosts of versions 1.0.0 (A),
// 1.1.0 (B) and 1.2.0 (C), installed as one copy in a folder of the test's
// own and run under a small supervisor that starts the program again
// whenever it exits, as a service manager would.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <thread>

#include "core_itest_util.hpp"
#include "fixtures/child_process.hpp"
#include "protocol/file_digest.hpp"
#include "update_test_util.hpp"

namespace agent::testing {
namespace {

std::string fileDigest(const fs::path& p) {
  protocol::FileDigest d;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    d.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(in.gcount())));
  }
  return d.hex();
}

bool hasKey(const boost::json::object& o, std::string_view key) { return o.find(key) != o.end(); }
bool stateIs(const boost::json::object& o, std::string_view state) {
  auto it = o.find("state");
  return it != o.end() && it->value().is_string() && it->value().as_string() == state;
}

// Starts the program again each time it exits and reads its lines across
// the starts.
class supervisor {
 public:
  explicit supervisor(fixtures::ChildOptions options) : options_(std::move(options)) {}

  base::Result<void> start() {
    auto c = fixtures::ChildProcess::start(options_);
    if (!c) return base::fail(std::move(c.error()));
    child_.emplace(std::move(*c));
    ++starts_;
    return {};
  }
  int starts() const { return starts_; }
  const std::vector<int>& exits() const { return exits_; }
  fixtures::ChildProcess& child() { return *child_; }

  // The next JSON object line that `match` accepts, from whichever start.
  std::optional<boost::json::object> await(const std::function<bool(const boost::json::object&)>& match,
                                           std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto line = child_->readLine(200ms);
      if (!line) {
        if (!child_->running()) {
          auto code = child_->wait(5s);
          exits_.push_back(code ? *code : -1);
          if (!start()) return std::nullopt;
        }
        continue;
      }
      boost::system::error_code ec;
      auto v = boost::json::parse(*line, ec);
      if (!ec && v.is_object() && match(v.as_object())) return v.as_object();
    }
    return std::nullopt;
  }

 private:
  fixtures::ChildOptions options_;
  std::optional<fixtures::ChildProcess> child_;
  int starts_ = 0;
  std::vector<int> exits_;
};

class UpdateRestart : public ::testing::Test {
 public:
  void SetUp() override {
    key = signingKey::make();
    ASSERT_TRUE(key);
    for (auto* d : {&inst, &work}) {
      auto t = fixtures::TempDir::create("quarno-restart");
      ASSERT_TRUE(t);
      d->emplace(std::move(*t));
    }
    exe = inst->path() / "quarno-agent";
    // Stripped copies: the same programs, a fraction of the bytes to move.
    for (auto [name, path] :
         {std::pair{"a", QN_AGENT_HOST_A_PATH}, {"b", QN_AGENT_HOST_B_PATH}, {"c", QN_AGENT_HOST_C_PATH}}) {
      const fs::path out = work->path() / name;
      auto r = fixtures::runShell("strip -o '" + out.string() + "' '" + path + "'");
      ASSERT_EQ(r.exit, 0) << r.output;
      hosts[name] = out;
      // The agent refuses downloads over 200 MiB; a sanitizer build of the
      // host is larger than that even stripped, so it cannot play the update.
      if (fs::file_size(out) > (200u << 20))
        GTEST_SKIP() << "the host program is " << fs::file_size(out)
                     << " bytes stripped, over the 200 MiB an update may have (a sanitizer build)";
    }
    fs::copy_file(hosts["a"], exe);
    sessionsFile = work->path() / "sessions";
    writeAll(sessionsFile, "0");
    srv = startServer();
    ASSERT_TRUE(srv);
  }

  // Offers `host` as version `version`.
  void offer(const std::string& version, const std::string& host) {
    const std::string name = "quarno-agent-" + version;
    const std::string m = manifestText(version, {{"linux/amd64", {name, fileDigest(hosts[host])}}});
    srv->setFileRoute("/bin/manifest.json", {.body = m});
    srv->setFileRoute("/bin/manifest.json.sig", {.body = key->sign(m)});
    srv->setFileRoute("/bin/" + name, {.file = hosts[host].string()});
  }

  supervisor makeSupervisor(std::vector<std::string> extra = {}) {
    fixtures::ChildOptions co;
    co.program = exe;
    co.args = {"--server",
               srv->url(),
               "--local",
               "http://127.0.0.1:9",
               "--update-keys",
               key->publicKey(),
               "--update-timings",
               "first=1h,every=1h,poll=50ms,idle=30s,watch=1500ms,fetch=3s",
               "--update-sessions-file",
               sessionsFile.string(),
               "--report-fds"};
    co.args.insert(co.args.end(), extra.begin(), extra.end());
    co.env = {"QUARNO_TOKEN=test-token", "HOME=" + work->path().string(),
              "XDG_CONFIG_HOME=" + (work->path() / "config").string()};
    co.stderrPath = work->path() / "host.log";
    return supervisor(co);
  }

  bool logHas(std::string_view part, std::chrono::milliseconds timeout = 20s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (readAll(work->path() / "host.log").find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  std::size_t logCount(std::string_view part) const {
    const std::string log = readAll(work->path() / "host.log");
    std::size_t n = 0;
    for (auto pos = log.find(part); pos != std::string::npos; pos = log.find(part, pos + 1)) ++n;
    return n;
  }

  // The newest link, its hello's version, and a signal on it.
  std::string signalOnNewestLink() {
    auto conn = srv->connection(srv->connectionCount(), 5000ms);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto hello = conn->awaitHello(5000ms);
    EXPECT_TRUE(conn->sendText(R"({"type":"update_available"})"));
    return hello ? hello->ClientVersion : std::string();
  }

  std::vector<std::string> helloVersions() {
    std::vector<std::string> out;
    for (int i = 1; i <= srv->connectionCount(); ++i) {
      auto conn = srv->connection(i, 1000ms);
      if (!conn) continue;
      if (auto h = conn->awaitHello(1000ms)) out.push_back(h->ClientVersion);
    }
    return out;
  }

  std::optional<signingKey> key;
  std::optional<fixtures::TempDir> inst, work;
  fs::path exe, sessionsFile;
  std::map<std::string, fs::path> hosts;
  std::unique_ptr<service::Server> srv;
};

const auto isFds = [](const boost::json::object& o) { return hasKey(o, "fds"); };
const auto isConnected = [](const boost::json::object& o) { return stateIs(o, "connected"); };
const boost::json::value kOnlyStdio = boost::json::parse("[0,1,2]");

TEST_F(UpdateRestart, UpdatesInPlaceConfirmsAndRollsABadVersionBack) {
  auto sup = makeSupervisor({"--exit-after-watch-if", "1.2.0"});
  ASSERT_TRUE(sup.start());
  ASSERT_TRUE(sup.await(isFds));
  ASSERT_TRUE(sup.await(isConnected));
  const pid_t pid = sup.child().pid();

  // A finds B, downloads and verifies it, and waits while a session is open.
  offer("1.1.0", "b");
  writeAll(sessionsFile, "1");
  EXPECT_EQ(signalOnNewestLink(), "1.0.0");
  ASSERT_TRUE(logHas("guncelleme ertelendi: aktif terminal/ekran/dosya oturumu var"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sup.starts(), 1);
  EXPECT_EQ(fileDigest(exe), fileDigest(hosts["a"]));
  writeAll(sessionsFile, "0");

  // The swap and the exec: the same process, nothing of A's inherited.
  auto fds = sup.await(isFds);
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->at("fds"), kOnlyStdio);
  EXPECT_EQ(sup.child().pid(), pid);
  EXPECT_EQ(sup.starts(), 1);
  ASSERT_TRUE(sup.await(isConnected));
  ASSERT_TRUE(logHas("guncelleme onaylandi"));
  EXPECT_EQ(fileDigest(exe), fileDigest(hosts["b"]));
  EXPECT_EQ(folderNames(inst->path()), (std::set<std::string>{"quarno-agent"}));

  // B takes C, whose host ends right after its start twice; the third start
  // rolls back before dialling and execs B again.
  offer("1.2.0", "c");
  EXPECT_EQ(signalOnNewestLink(), "1.1.0");
  for (int start = 0; start < 4; ++start) ASSERT_TRUE(sup.await(isFds)) << start;  // C three times, then B
  ASSERT_TRUE(sup.await(isConnected));
  EXPECT_EQ(sup.exits(), (std::vector<int>{3, 3}));
  EXPECT_TRUE(logHas("yeni surum onaylanmadan tekrar tekrar basladi, eski surume donuluyor"));
  for (const auto& v : helloVersions()) EXPECT_NE(v, "1.2.0") << "C dialled";
  EXPECT_EQ(fileDigest(exe), fileDigest(hosts["b"]));
  EXPECT_EQ(readAll(inst->path() / "quarno-agent.upd-bad"), "1.2.0");
  EXPECT_EQ(folderNames(inst->path()), (std::set<std::string>{"quarno-agent", "quarno-agent.upd-bad"}));

  // Each start of B notes the roll-back once.
  const std::string note = "guncelleme geri alindi: 1.2.0 -> 1.1.0";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sup.child().signal(SIGUSR1));
    auto status = sup.await([](const boost::json::object& o) { return hasKey(o, "ok"); });
    ASSERT_TRUE(status) << readAll(work->path() / "host.log");
    int notes = 0;
    for (const auto& d : status->at("disconnects").as_array()) notes += d.at("reason") == boost::json::value(note);
    EXPECT_EQ(notes, 1) << boost::json::serialize(*status);
    if (round == 0) {
      ASSERT_TRUE(sup.child().signal(SIGTERM));
      ASSERT_TRUE(sup.await(isFds));  // the next start
      ASSERT_TRUE(sup.await(isConnected));
    }
  }

  // C offered again is skipped.
  const int fetched = srv->fileRequests("/bin/quarno-agent-1.2.0");
  EXPECT_EQ(signalOnNewestLink(), "1.1.0");
  ASSERT_TRUE(logHas("guncelleme atlandi: bu surum daha once geri alindi"));
  EXPECT_EQ(srv->fileRequests("/bin/quarno-agent-1.2.0"), fetched);
}

TEST_F(UpdateRestart, AVersionThatCannotConnectIsRolledBackOnlyWhenTheServiceAnswers) {
  fs::copy_file(hosts["b"], exe, fs::copy_options::overwrite_existing);
  auto sup = makeSupervisor();
  ASSERT_TRUE(sup.start());
  ASSERT_TRUE(sup.await(isConnected));

  // C comes up but no link of it gets through the handshake.
  offer("1.2.0", "c");
  service::HandshakeScript silent;
  silent.mode = service::HandshakeScript::Mode::Silent;
  srv->setHandshake(silent);
  EXPECT_EQ(signalOnNewestLink(), "1.1.0");
  ASSERT_TRUE(sup.await(isFds));  // C
  srv->setFileRoute("/bin/manifest.json", {.status = 503});
  const int before = srv->fileRequests("/bin/manifest.json");

  // The service's endpoint fails too: the watch decides nothing.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (srv->fileRequests("/bin/manifest.json") == before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(srv->fileRequests("/bin/manifest.json"), before);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fileDigest(exe), fileDigest(hosts["c"]));
  EXPECT_NE(readAll(inst->path() / "quarno-agent.upd").find("\"attempts\":1,"), std::string::npos);

  // Started again while the endpoint answers: the watch rolls back.
  srv->setFileRoute("/bin/manifest.json", {.body = "{}"});
  ASSERT_TRUE(sup.child().signal(SIGTERM));
  ASSERT_TRUE(sup.await(isFds));  // C, second start
  ASSERT_TRUE(logHas("yeni surum sunucuya baglanamadi (sunucu erisilebilir), eski surume donuluyor"));
  ASSERT_TRUE(sup.await(isFds));  // B
  srv->setHandshake({});
  ASSERT_TRUE(sup.await(isConnected));
  EXPECT_EQ(fileDigest(exe), fileDigest(hosts["b"]));
  EXPECT_EQ(readAll(inst->path() / "quarno-agent.upd-bad"), "1.2.0");
  EXPECT_EQ(folderNames(inst->path()), (std::set<std::string>{"quarno-agent", "quarno-agent.upd-bad"}));
}

// A forced check from the command line: the result text on standard
// output, printed by the check itself or only returned.
TEST_F(UpdateRestart, ForcedChecksPrintOrReturnTheResult) {
  offer("1.0.0", "a");
  struct checkCase {
    const char* mode;
    std::string printed;
  };
  const std::string text = "Already up to date: 1.0.0";
  for (const auto& c : {checkCase{"now", text + "\n{\"update_result\":\"\"}\n"},
                        checkCase{"quiet", "{\"update_result\":\"" + text + "\"}\n"}}) {
    fixtures::ChildOptions co;
    co.program = exe;
    co.args = {"--server",      srv->url(),       "--local",        "http://127.0.0.1:9",
               "--update-keys", key->publicKey(), "--check-update", c.mode};
    co.env = {"QUARNO_TOKEN=test-token", "HOME=" + work->path().string(),
              "XDG_CONFIG_HOME=" + (work->path() / "config").string(), "QUARNO_LANG=en"};
    auto child = fixtures::ChildProcess::start(co);
    ASSERT_TRUE(child);
    auto out = child->readRest(10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.printed) << c.mode;
    EXPECT_EQ(child->wait(5s).value_or(-1), 0);
  }
}

}  // namespace
}  // namespace agent::testing
