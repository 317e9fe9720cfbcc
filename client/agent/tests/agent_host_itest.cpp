// quarno-agent-host as a process: flags, the token's sources, status lines on
// stdout, and a stop by signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "core_itest_util.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/file_bytes.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"

namespace agent::testing {
namespace {

bool stateIs(const boost::json::object& o, std::string_view state) {
  auto it = o.find("state");
  return it != o.end() && it->value().is_string() && it->value().as_string() == state;
}

// A configuration folder of the host's own, so that no real file is read, and `extra`.
std::vector<std::string> hostEnv(const fixtures::TempDir& home, std::vector<std::string> extra = {}) {
  extra.push_back("HOME=" + home.path().string());
  extra.push_back("XDG_CONFIG_HOME=" + (home.path() / "config").string());
  return extra;
}

// The host on `srv` with `token` in its environment and a local target nobody listens on.
base::Result<fixtures::ChildProcess> startPlainHost(const service::Server& srv, const fixtures::TempDir& home,
                                                    const std::string& token) {
  fixtures::ChildOptions co;
  co.program = QN_AGENT_HOST_PATH;
  co.args = {"--server", srv.url(), "--local", "http://127.0.0.1:1"};
  co.env = hostEnv(home, {"QUARNO_TOKEN=" + token});
  return fixtures::ChildProcess::start(co);
}

struct hostCase {
  bool tls;
};

class AgentHost : public ::testing::TestWithParam<hostCase> {};

TEST_P(AgentHost, PrintsStatusLinesUntilStoppedBySignal) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  service::Options so;
  so.handshake.ack.Tunnels = {{"t1", {"web.example"}, "http://127.0.0.1:3000"}};
  std::vector<std::string> args;
  if (GetParam().tls) {
    auto ca = fixtures::TestCA::create();
    ASSERT_TRUE(ca);
    auto leaf = ca->issueServer();
    ASSERT_TRUE(leaf);
    ASSERT_TRUE(fixtures::writeFile(*home / "ca.crt", ca->certPem()));
    so.tlsCertPem = leaf->certPem;
    so.tlsKeyPem = leaf->keyPem;
  }
  auto srv = startServer(so);
  ASSERT_TRUE(srv);
  args = {"--server", srv->url(), "--local", "http://127.0.0.1:3000"};
  if (GetParam().tls) {
    args.push_back("--ca");
    args.push_back((*home / "ca.crt").string());
  }

  fixtures::ChildOptions co;
  co.program = QN_AGENT_HOST_PATH;
  co.args = args;
  co.env = hostEnv(*home, {"QUARNO_TOKEN=test-token"});
  auto child = fixtures::ChildProcess::start(co);
  ASSERT_TRUE(child) << child.error().text();

  auto connected = child->awaitJSON([](const boost::json::object& o) { return stateIs(o, "connected"); }, 10s);
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(connected->at("client_id"), "client-test");
  EXPECT_EQ(connected->at("tunnels").as_array().size(), 1u);
  auto conn = srv->awaitConnection(5000ms);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->upgrade().header("Authorization"), "Bearer test-token");

  ASSERT_TRUE(child->signal(SIGTERM));
  auto stopped = child->awaitJSON([](const boost::json::object& o) { return stateIs(o, "stopped"); }, 10s);
  ASSERT_TRUE(stopped) << stopped.error().text();
  auto code = child->wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, AgentHost, ::testing::Values(hostCase{false}, hostCase{true}),
                         [](const auto& info) { return info.param.tls ? "TLS" : "Plain"; });

TEST(AgentHostArgs, AWrongTokenEndsWithAFatalLineAndExitCodeOne) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  auto srv = startServer();
  ASSERT_TRUE(srv);
  auto child = startPlainHost(*srv, *home, "nope");
  ASSERT_TRUE(child);
  auto fatal = child->awaitJSON([](const boost::json::object& o) { return stateIs(o, "fatal"); }, 10s);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->at("message"), "token gecersiz — sunucu 401 dondu");
  auto code = child->wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
}

// Every user of the computer can read a command line, so the token also comes
// from a file or the environment; a flag still wins over the environment.
TEST(AgentHostArgs, TakesTheTokenFromAFileTheEnvironmentOrTheFlag) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  const std::string tokenFile = (*home / "token").string();
  ASSERT_TRUE(fixtures::writeFile(tokenFile, " test-token\n"));
  auto srv = startServer();
  ASSERT_TRUE(srv);
  struct tokenCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::vector<tokenCase> cases = {
      {"environment", {}, {"QUARNO_TOKEN=test-token"}},
      {"file", {"--token-file", tokenFile}, {}},
      {"file over environment", {"--token-file", tokenFile}, {"QUARNO_TOKEN=nope"}},
      {"flag over environment", {"--token", "test-token"}, {"QUARNO_TOKEN=nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ChildOptions co;
    co.program = QN_AGENT_HOST_PATH;
    co.args = {"--server", srv->url(), "--local", "http://127.0.0.1:1"};
    co.args.insert(co.args.end(), c.args.begin(), c.args.end());
    co.env = hostEnv(*home, c.env);
    auto child = fixtures::ChildProcess::start(co);
    ASSERT_TRUE(child) << child.error().text();
    auto connected = child->awaitJSON([](const boost::json::object& o) { return stateIs(o, "connected"); }, 10s);
    ASSERT_TRUE(connected) << connected.error().text();
    auto conn = srv->awaitConnection(5000ms);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->upgrade().header("Authorization"), "Bearer test-token");
    auto code = child->stop();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  }
}

TEST(AgentHostArgs, AnUnusableTokenFileStopsTheHostBeforeItDials) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  ASSERT_TRUE(fixtures::writeFile(*home / "empty", " \n"));
  auto srv = startServer();
  ASSERT_TRUE(srv);
  const std::vector<std::vector<std::string>> flags = {
      {"--token-file", (*home / "missing").string()},
      {"--token-file", (*home / "empty").string()},
      {"--token-file", (*home / "empty").string(), "--token", "test-token"},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.front() + " " + f[1]);
    fixtures::ChildOptions co;
    co.program = QN_AGENT_HOST_PATH;
    co.args = {"--server", srv->url(), "--local", "http://127.0.0.1:1"};
    co.args.insert(co.args.end(), f.begin(), f.end());
    co.env = hostEnv(*home, {"QUARNO_TOKEN=test-token"});
    auto child = fixtures::ChildProcess::start(co);
    ASSERT_TRUE(child);
    auto code = child->wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 2);
  }
  EXPECT_EQ(srv->tcpConnectionCount(), 0);
}

// What a newcomer reads first: --help lists every flag and exits 0 before
// anything starts; a wrong command line names its fault, then the usage.
TEST(AgentHostArgs, HelpAndWrongCommandLines) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  struct argsCase {
    std::vector<std::string> args;
    int exit;
    std::string firstLine;  // of standard output for 0, else of standard error
  };
  const std::string usage = "usage: QUARNO_TOKEN=T quarno-agent-host --server URL --local URL [flags]";
  const std::vector<argsCase> cases = {
      {{"--help"}, 0, usage},
      {{"--server", "ws://127.0.0.1:1", "-h"}, 0, usage},
      {{"--server", "ws://127.0.0.1:1", "--bogus"}, 2, "quarno-agent-host: bilinmeyen secenek: --bogus"},
      {{"--bogus", "--server", "ws://127.0.0.1:1"}, 2, "quarno-agent-host: bilinmeyen secenek: --bogus"},
      {{"--pinned", "--bogus", "x"}, 2, "quarno-agent-host: bilinmeyen secenek: --bogus"},
      {{"--local", "http://127.0.0.1:1", "--server"}, 2, "quarno-agent-host: deger eksik: --server"},
      {{"--report-fds", "--update-keys"}, 2, "quarno-agent-host: deger eksik: --update-keys"},
      {{"--check-update", "later"}, 2, "quarno-agent-host: --check-update now ya da quiet olmali: later"},
      {{"--net-share", "web=80@ops"},
       2,
       "quarno-agent-host: --net-share AD=PORT/PROTO@TUR:KIMLIK[,TUR:KIMLIK] olmali: web=80@ops"},
      {{"--net-share", "web=http/tcp@group:ops"},
       2,
       "quarno-agent-host: --net-share AD=PORT/PROTO@TUR:KIMLIK[,TUR:KIMLIK] olmali: web=http/tcp@group:ops"},
      {{"--net-access", "=127.0.0.1:80"}, 2, "quarno-agent-host: --net-access HEDEF=YEREL_ADRES olmali: =127.0.0.1:80"},
      {{"--net-timings", "step=1s,bogus=2s"}, 2, "quarno-agent-host: --net-timings: bilinmeyen ayar: bogus=2s"},
      {{"--net-timings", "directTimeout"}, 2, "quarno-agent-host: --net-timings: bilinmeyen ayar: directTimeout"},
  };
  const std::vector<std::string> everyFlag = {"--server",
                                              "--local",
                                              "--ca",
                                              "--token-file",
                                              "--token",
                                              "--servers",
                                              "--node-cache",
                                              "--pinned",
                                              "--config",
                                              "--net-key",
                                              "--net-share",
                                              "--net-access",
                                              "--net-timings",
                                              "--net-tun-up",
                                              "--help",
                                              "--update-keys",
                                              "--update-timings",
                                              "--check-update",
                                              "--update-sessions-file",
                                              "--report-fds",
                                              "--exit-after-watch-if"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const argsCase& c = cases[i];
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    fixtures::ChildOptions co;
    co.program = QN_AGENT_HOST_PATH;
    co.args = c.args;
    co.env = hostEnv(*home);
    co.stderrPath = *home / ("stderr-" + std::to_string(i));
    auto child = fixtures::ChildProcess::start(co);
    ASSERT_TRUE(child) << child.error().text();
    auto out = child->readRest(10s);
    ASSERT_TRUE(out) << out.error().text();
    auto code = child->wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.exit);
    const std::string err = fixtures::readAll(co.stderrPath);
    const std::string& shown = c.exit == 0 ? *out : err;
    EXPECT_EQ(shown.substr(0, shown.find('\n')), c.firstLine);
    EXPECT_NE(shown.find(usage), std::string::npos) << shown;
    for (const auto& flag : everyFlag) EXPECT_NE(shown.find("  " + flag + " "), std::string::npos) << flag;
    if (c.exit == 0) {
      EXPECT_EQ(err, "");
    }
  }
}

// The private network from the host's flags: the key where --net-key says,
// the configured share and access listener, each step a "net_event" line.
TEST(AgentHostNet, TheNodesEventsAreLinesAndItsFlagsAreUsed) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  service::Options so;
  so.net = service::NetScript{};
  auto srv = startServer(so);
  ASSERT_TRUE(srv);
  fixtures::ChildOptions co;
  co.program = QN_AGENT_HOST_PATH;
  co.args = {"--server",     srv->url(),
             "--local",      "http://127.0.0.1:3000",
             "--net-key",    (*home / "k/wg.key").string(),
             "--net-share",  "web=8080/tcp@group:ops,device:nas",
             "--net-access", "nope=127.0.0.1:0"};
  co.env = hostEnv(*home, {"QUARNO_TOKEN=test-token"});
  auto child = fixtures::ChildProcess::start(co);
  ASSERT_TRUE(child) << child.error().text();
  auto event = [&](std::string_view prefix) -> std::string {
    auto line = child->awaitJSON(
        [&](const boost::json::object& o) {
          return o.contains("net_event") && o.at("net_event").as_string().starts_with(prefix);
        },
        10s);
    return line ? std::string(line->at("net_event").as_string()) : "(none: " + line.error().text() + ")";
  };
  EXPECT_TRUE(event("quarno net hazir: ").ends_with(" (100.64.0.1)"));
  EXPECT_EQ(event("paylasim "), "paylasim olusturuldu: share-1");
  EXPECT_EQ(event("erisim"), "erisim hedefi cozulemedi (nope): erisilebilir paylasim bulunamadi: nope");
  EXPECT_TRUE(std::filesystem::exists(*home / "k/wg.key"));
  ASSERT_TRUE(child->signal(SIGTERM));
  auto code = child->wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

bool hasKey(const boost::json::object& o, std::string_view key) { return o.find(key) != o.end(); }

// SIGUSR2 flips the direct socket's blackhole, each time one line with the
// new state and the node's counters; without a node they are all zero and
// the host goes on as before.
TEST(AgentHostSignals, Usr2FlipsTheDirectBlackholeAndPrintsTheCounters) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  auto srv = startServer();
  ASSERT_TRUE(srv);
  auto child = startPlainHost(*srv, *home, "test-token");
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(child->awaitJSON([](const auto& o) { return stateIs(o, "connected"); }, 10s));

  for (bool want : {true, false}) {
    ASSERT_TRUE(child->signal(SIGUSR2));
    auto line = child->awaitJSON([](const auto& o) { return hasKey(o, "net_blackhole"); }, 5s);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(line->at("net_blackhole"), want);
    for (const char* counter : {"direct_tx", "relay_tx", "relay_rx"}) EXPECT_EQ(line->at(counter), 0) << counter;
  }
  ASSERT_TRUE(child->signal(SIGUSR1));
  auto status = child->awaitJSON([](const auto& o) { return hasKey(o, "ok"); }, 5s);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->at("connected"), true);
}

// With seeds and a cache file the host keeps the service's node hints: the
// next run dials the assigned node first. SIGUSR1 shows the status record,
// SIGHUP reloads the configuration file.
TEST(AgentHostNodes, TheCacheOfOneRunSendsTheNextToTheAssignedNode) {
  auto home = fixtures::TempDir::create();
  ASSERT_TRUE(home);
  auto a = startServer();
  auto b = startServer();
  ASSERT_TRUE(a && b);
  service::HandshakeScript script;
  script.ack.Nodes = {{"na", "ws://" + a->hostPort() + "/x", "", 0, true}, {"nb", b->hostPort(), "", 0, true}};
  script.ack.AssignedNode = "nb";
  a->setHandshake(script);
  b->setHandshake(script);
  const std::string cache = (*home / "state" / "nodes.json").string();
  const std::string cfg = (*home / "agent.json").string();
  ASSERT_TRUE(fixtures::writeFile(cfg, R"({"enable_terminal":true})"));

  fixtures::ChildOptions co;
  co.program = QN_AGENT_HOST_PATH;
  co.args = {"--server", a->url(),   "--servers", b->hostPort(), "--node-cache",
             cache,      "--config", cfg,         "--local",     "http://127.0.0.1:1"};
  co.env = hostEnv(*home, {"QUARNO_TOKEN=test-token"});
  {
    auto child = fixtures::ChildProcess::start(co);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->awaitJSON([](const auto& o) { return stateIs(o, "connected"); }, 10s));
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0) << "the cache is written after a connection with hints";
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(child->signal(SIGUSR1));
    auto status = child->awaitJSON([](const auto& o) { return hasKey(o, "ok"); }, 5s);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->at("connected"), true);
    EXPECT_EQ(status->at("state"), "connected");
    EXPECT_EQ(status->at("nodes").as_array().size(), 2u);
    EXPECT_FALSE(hasKey(*status, "node_pinned"));

    ASSERT_TRUE(child->signal(SIGHUP));
    auto same = child->awaitJSON([](const auto& o) { return hasKey(o, "changed"); }, 5s);
    ASSERT_TRUE(same);
    EXPECT_EQ(boost::json::serialize(*same), R"({"changed":[],"reconnecting":false})");
    ASSERT_TRUE(fixtures::writeFile(cfg, R"({"enable_terminal":true,"enable_screen":true})"));
    ASSERT_TRUE(child->signal(SIGHUP));
    auto screen = child->awaitJSON([](const auto& o) { return hasKey(o, "changed"); }, 5s);
    ASSERT_TRUE(screen);
    EXPECT_EQ(boost::json::serialize(*screen), R"({"changed":["screen"],"reconnecting":false})");

    auto code = child->stop();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  }
  const int aBefore = a->connectionCount();
  const int bBefore = b->connectionCount();
  auto again = fixtures::ChildProcess::start(co);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->awaitJSON([](const auto& o) { return stateIs(o, "connected"); }, 10s));
  EXPECT_EQ(b->connectionCount(), bBefore + 1) << "the assigned node first";
  EXPECT_EQ(a->connectionCount(), aBefore);
}

}  // namespace
}  // namespace agent::testing
