// quarno-devservice as a process: its command line, its listener line, TLS
// with a CA made on first start, tunnels in the ack, and its stop by signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;

fixtures::ChildProcess startDevservice(std::vector<std::string> args) {
  auto child = fixtures::ChildProcess::start(
      {.program = QN_DEVSERVICE_PATH, .args = std::move(args), .env = fixtures::inheritEnv({"PATH", "TMPDIR"})});
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  return std::move(*child);
}

std::string hostPortOf(const std::string& url) {
  const auto start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Devservice, ServesTLSWithAGeneratedCAAndTheTunnelsGiven) {
  auto dir = fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  const auto tlsDir = *dir / "tls";
  auto child = startDevservice({"--token", "tok", "--tls-dir", tlsDir.string(), "--tunnel", "web=http://127.0.0.1:3000",
                                "--tunnel=api=http://127.0.0.1:8080"});
  auto line = child.readJSON(20s);
  ASSERT_TRUE(line) << line.error().text();
  const auto& obj = line->as_object();
  EXPECT_EQ(obj.at("listener").as_string(), "link");
  const std::string url(obj.at("url").as_string());
  EXPECT_TRUE(url.starts_with("wss://127.0.0.1:")) << url;
  EXPECT_TRUE(url.ends_with("/_tunnel/v1/connect")) << url;
  EXPECT_FALSE(obj.contains("token"));  // the caller chose it
  ASSERT_TRUE(obj.contains("ca"));
  EXPECT_EQ(std::filesystem::path(std::string(obj.at("ca").as_string())), std::filesystem::absolute(tlsDir / "ca.crt"));
  // Then one line per tunnel's public listener, in the order given.
  for (const char* name : {"web", "api"}) {
    auto pub = child.readJSON(5s);
    ASSERT_TRUE(pub) << pub.error().text();
    const auto& p = pub->as_object();
    EXPECT_EQ(p.at("listener").as_string(), "public");
    EXPECT_EQ(p.at("tunnel").as_string(), name);
    EXPECT_EQ(p.at("name").as_string(), std::string(name) + ".localhost");
    EXPECT_TRUE(std::string(p.at("public").as_string()).starts_with("127.0.0.1:")) << p;
  }

  auto client = testclient::Client::dial(
      {.hostPort = hostPortOf(url), .token = "tok", .caPem = readFile(tlsDir / "ca.crt")});
  ASSERT_EQ(client->status, 101) << client->error.message();
  ASSERT_FALSE(client->sendText(R"({"type":"hello","client_version":"dev","platform":"linux/amd64"})"));
  auto ack = client->read();
  ASSERT_TRUE(ack) << client->error.message();
  auto v = base::json::parse(ack->data);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("type").as_string(), "hello_ack");
  EXPECT_EQ(boost::json::serialize(v->at("tunnels")),
            R"([{"id":"web","hostnames":["web.localhost"],"target":"http://127.0.0.1:3000"},)"
            R"({"id":"api","hostnames":["api.localhost"],"target":"http://127.0.0.1:8080"}])");

  auto code = child.stop(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);

  // A second start finds the files and makes no new CA.
  auto again = startDevservice({"--token", "tok", "--tls-dir", tlsDir.string()});
  auto line2 = again.readJSON(20s);
  ASSERT_TRUE(line2) << line2.error().text();
  EXPECT_FALSE(line2->as_object().contains("ca"));
}

TEST(Devservice, MakesARandomTokenWhenNoneIsGiven) {
  auto child = startDevservice({});
  auto line = child.readJSON(20s);
  ASSERT_TRUE(line) << line.error().text();
  const auto& obj = line->as_object();
  ASSERT_TRUE(obj.contains("token"));
  const std::string token(obj.at("token").as_string());
  EXPECT_GE(token.size(), 32u);
  const std::string url(obj.at("url").as_string());
  EXPECT_TRUE(url.starts_with("ws://127.0.0.1:")) << url;
  EXPECT_EQ(testclient::Client::dial({.hostPort = hostPortOf(url), .token = token})->status, 101);
  EXPECT_EQ(testclient::Client::dial({.hostPort = hostPortOf(url), .token = "guess"})->status, 401);
  ASSERT_TRUE(child.signal(SIGINT));
  EXPECT_EQ(child.wait(10s).value_or(-1), 0);
}

TEST(Devservice, RefusesABadCommandLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--tunnel", "noequals"}, {"--listen"},
                                        {"--listen", "127.0.0.1:notaport"}}) {
    auto child = startDevservice(args);
    auto code = child.wait(20s);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0) << args[0];
  }
}

}  // namespace
