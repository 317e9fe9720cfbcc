// quarno-devservice as a process: its command line, its listener line, TLS
// with a CA made on first start, tunnels in the ack, the terminal listener,
// the network coordinator with direct paths and TUN mode, and its stop by
// signal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/temp_dir.hpp"
#include "netmap/dns_zone.hpp"
#include "protocol/api_token.hpp"
#include "stun/stun.hpp"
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

// An agent on the program's network, after its hello (offering
// `features`) and node "box"'s registration.
struct NetAgent {
  std::unique_ptr<testclient::Client> client;
  std::string granted;  // the ack's features, as JSON

  // The next message, as JSON; null when none came.
  boost::json::value next() {
    auto m = client->read();
    EXPECT_TRUE(m) << client->error.message();
    if (!m) return nullptr;
    auto v = base::json::parse(m->data);
    EXPECT_TRUE(v) << m->data;
    return v ? *v : boost::json::value();
  }
};

NetAgent joinNetwork(const boost::json::value& linkLine, std::string_view features) {
  NetAgent a;
  a.client =
      testclient::Client::dial({.hostPort = hostPortOf(std::string(linkLine.at("url").as_string())), .token = "tok"});
  EXPECT_EQ(a.client->status, 101);
  EXPECT_FALSE(a.client->sendText(R"({"type":"hello","client_version":"dev","platform":"linux/amd64","features":)" +
                                  std::string(features) + "}"));
  const auto ack = a.next();
  if (ack.is_object()) a.granted = boost::json::serialize(ack.at("features"));
  EXPECT_FALSE(a.client->sendText(R"({"type":"net_register","wg_pub":")" + base::encodeBase64(base::Bytes(32, 1)) +
                                  R"(","name":"box"})"));
  return a;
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

  auto client =
      testclient::Client::dial({.hostPort = hostPortOf(url), .token = "tok", .caPem = readFile(tlsDir / "ca.crt")});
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
  // Shaped like the service's own, so that the desktop's sign-in takes it.
  EXPECT_TRUE(protocol::hasApiTokenPrefix(token)) << token;
  const std::string url(obj.at("url").as_string());
  EXPECT_TRUE(url.starts_with("ws://127.0.0.1:")) << url;
  EXPECT_EQ(testclient::Client::dial({.hostPort = hostPortOf(url), .token = token})->status, 101);
  EXPECT_EQ(testclient::Client::dial({.hostPort = hostPortOf(url), .token = "guess"})->status, 401);
  ASSERT_TRUE(child.signal(SIGINT));
  EXPECT_EQ(child.wait(10s).value_or(-1), 0);
}

int dialTCP(const std::string& hostPort) {
  return fixtures::dialLoopback(static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
}

// What arrives on `fd` within `timeout`; "<eof>" at its end.
std::string readSome(int fd, std::chrono::milliseconds timeout = 5s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "<timeout>";
  char buf[256];
  const auto n = ::read(fd, buf, sizeof buf);
  return n <= 0 ? "<eof>" : std::string(buf, static_cast<std::size_t>(n));
}

// An agent on the program's link (token "tok") after its hello; `ack` gets
// the answer. Null when the link did not open.
std::unique_ptr<testclient::Client> helloAgent(const boost::json::value& linkLine, std::string* ack = nullptr) {
  auto agent =
      testclient::Client::dial({.hostPort = hostPortOf(std::string(linkLine.at("url").as_string())), .token = "tok"});
  EXPECT_EQ(agent->status, 101);
  if (!agent->open() || agent->sendText(R"({"type":"hello","client_version":"dev","platform":"linux/amd64"})"))
    return nullptr;
  auto answer = agent->read();
  EXPECT_TRUE(answer) << agent->error.message();
  if (!answer) return nullptr;
  if (ack) *ack = answer->data;
  return agent;
}

TEST(Devservice, ATerminalListenerConnectionIsATerminalOfTheNewestAgent) {
  auto child = startDevservice({"--token", "tok", "--terminal-listen", "127.0.0.1:0"});
  auto link = child.readJSON(20s);
  ASSERT_TRUE(link) << link.error().text();
  auto term = child.readJSON(5s);
  ASSERT_TRUE(term) << term.error().text();
  EXPECT_EQ(term->at("listener").as_string(), "terminal");
  const std::string address(term->at("address").as_string());
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;

  auto agent = helloAgent(*link);
  ASSERT_TRUE(agent);
  const auto nextOfType = [&](std::string_view type) -> boost::json::object {
    while (auto m = agent->read()) {
      auto v = base::json::parse(m->data);
      if (v && v->at("type").as_string() == type) return v->as_object();
    }
    return {};
  };

  const int fd = dialTCP(address);
  ASSERT_GE(fd, 0);
  auto open = nextOfType("terminal_open");
  ASSERT_FALSE(open.empty());
  const std::string id(open.at("session_id").as_string());
  EXPECT_EQ(open.at("cols").as_int64(), 80);
  EXPECT_EQ(open.at("rows").as_int64(), 24);
  ASSERT_EQ(::write(fd, "ls\n", 3), 3);
  auto in = nextOfType("terminal_input");
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in.at("session_id").as_string(), id);
  EXPECT_EQ(in.at("data").as_string(), "bHMK");
  ASSERT_FALSE(agent->sendText(R"({"type":"terminal_output","session_id":")" + id + R"(","data":"aGVsbG8="})"));
  EXPECT_EQ(readSome(fd), "hello");
  // The shell's end closes the connection.
  ASSERT_FALSE(agent->sendText(R"({"type":"terminal_exit","session_id":")" + id + R"(","code":0})"));
  EXPECT_EQ(readSome(fd), "<eof>");
  ::close(fd);

  // A visitor that leaves closes its terminal.
  const int second = dialTCP(address);
  ASSERT_GE(second, 0);
  auto open2 = nextOfType("terminal_open");
  ASSERT_FALSE(open2.empty());
  EXPECT_NE(open2.at("session_id").as_string(), id);
  ::close(second);
  auto closed = nextOfType("terminal_close");
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.at("session_id").as_string(), open2.at("session_id").as_string());
}

TEST(Devservice, AScreenListenerGrantsTheScreenAndShowsTheNewestAgentsScreen) {
  auto child = startDevservice({"--token", "tok", "--screen-listen", "127.0.0.1:0"});
  auto link = child.readJSON(20s);
  ASSERT_TRUE(link) << link.error().text();
  auto screen = child.readJSON(5s);
  ASSERT_TRUE(screen) << screen.error().text();
  EXPECT_EQ(screen->at("listener").as_string(), "screen");
  const std::string url(screen->at("url").as_string());
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/")) << url;

  std::string ack;
  auto agent = helloAgent(*link, &ack);
  ASSERT_TRUE(agent);
  auto v = base::json::parse(ack);
  ASSERT_TRUE(v) << ack;
  EXPECT_EQ(v->at("settings").at("allow_screen").as_bool(), true) << ack;

  auto page = fixtures::runCurl({url + "info"});
  EXPECT_EQ(page.exit, 0);
  auto info = base::json::parse(page.body);
  ASSERT_TRUE(info) << page.body;
  EXPECT_EQ(info->at("open").as_bool(), false);
}

TEST(Devservice, TheNetworkCoordinatorAnswersRegistrationAndPrintsItsBridges) {
  const std::string key = base::encodeBase64(base::Bytes(32, 7));
  auto child = startDevservice({"--token", "tok", "--net", "--net-pool", "10.9.0.0/24", "--net-bridge",
                                "go=" + key + "@10.9.0.200,127.0.0.1:9"});
  auto link = child.readJSON(20s);
  ASSERT_TRUE(link) << link.error().text();
  auto bridge = child.readJSON(5s);
  ASSERT_TRUE(bridge) << bridge.error().text();
  EXPECT_EQ(bridge->at("listener").as_string(), "bridge");
  EXPECT_EQ(bridge->at("name").as_string(), "go");
  EXPECT_EQ(bridge->at("ip").as_string(), "10.9.0.200");
  EXPECT_TRUE(std::string(bridge->at("udp").as_string()).starts_with("0.0.0.0:")) << *bridge;

  auto agent = joinNetwork(*link, R"(["wg_net","wg_relay"])");
  EXPECT_EQ(agent.granted, R"(["wg_net","wg_relay"])");
  const auto reg = agent.next();
  ASSERT_TRUE(reg.is_object());
  EXPECT_EQ(reg.at("type").as_string(), "net_registered");
  EXPECT_EQ(reg.at("ip").as_string(), "10.9.0.1");
  EXPECT_EQ(reg.at("pool").as_string(), "10.9.0.0/24");
  const auto m = agent.next();
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.at("type").as_string(), "net_map");
  EXPECT_EQ(m.at("peers").at(0).at("ip").as_string(), "10.9.0.200");
}

TEST(Devservice, NetPunchAllowsDirectPathsAndAnswersSTUN) {
  auto child = startDevservice({"--token", "tok", "--net", "--net-punch"});
  auto link = child.readJSON(20s);
  ASSERT_TRUE(link) << link.error().text();
  auto stunLine = child.readJSON(5s);
  ASSERT_TRUE(stunLine) << stunLine.error().text();
  EXPECT_EQ(stunLine->at("listener").as_string(), "stun");
  const auto port = static_cast<std::uint16_t>(stunLine->at("port").to_number<int>());

  auto agent = joinNetwork(*link, R"(["wg_net","wg_relay","wg_punch"])");
  EXPECT_EQ(agent.granted, R"(["wg_net","wg_relay","wg_punch"])");
  const auto reg = agent.next();
  ASSERT_TRUE(reg.is_object());
  EXPECT_EQ(reg.at("punch").as_bool(), true);
  EXPECT_EQ(reg.at("stun_port").to_number<int>(), port);

  boost::asio::io_context ioc;
  boost::asio::ip::udp::socket client(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const stun::TxID id = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  client.send_to(boost::asio::buffer(stun::BindingRequest(id)), {boost::asio::ip::make_address("127.0.0.1"), port});
  pollfd p{.fd = client.native_handle(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no STUN answer";
  std::array<std::uint8_t, 512> answer{};
  const auto n = client.receive(boost::asio::buffer(answer));
  auto mapped = stun::ParseBindingResponse(base::ByteView(answer.data(), n), id);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->port, client.local_endpoint().port());
}

TEST(Devservice, NetTunAnnouncesTUNModeWithThePoolTheAccessLogAndTheZone) {
  auto child = startDevservice({"--token", "tok", "--net", "--net-pool", "10.9.0.0/24", "--net-tun"});
  auto link = child.readJSON(20s);
  ASSERT_TRUE(link) << link.error().text();

  auto agent = joinNetwork(*link, R"(["wg_net","wg_relay","wg_punch","wg_tun","wg_alog"])");
  EXPECT_EQ(agent.granted, R"(["wg_net","wg_relay","wg_tun","wg_alog"])");
  const auto reg = agent.next();
  ASSERT_TRUE(reg.is_object());
  EXPECT_EQ(reg.at("tun").as_bool(), true);
  EXPECT_EQ(reg.at("alog").as_bool(), true);
  EXPECT_EQ(reg.at("pool").as_string(), "10.9.0.0/24");
  EXPECT_EQ(reg.at("ip").as_string(), "10.9.0.2") << "the first address is the nodes' DNS";
  const auto m = agent.next();
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.at("dns").at("zone").as_string(), netmap::kDNSZone);
  EXPECT_EQ(m.at("dns").at("resolver").as_string(), "10.9.0.1");
}

TEST(Devservice, RefusesABadCommandLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--tunnel", "noequals"},
                                        {"--listen"},
                                        {"--listen", "127.0.0.1:notaport"},
                                        {"--screen-listen", ""},
                                        {"--screen-listen", "127.0.0.1:notaport"},
                                        {"--net-pool", "10.0.0.0/24"},  // without --net
                                        {"--net-punch"},                // without --net
                                        {"--net-tun"},                  // without --net
                                        {"--net", "--net-tun=yes"},
                                        {"--net", "--net-punch=yes"},
                                        {"--net", "--net-bridge", "go=KEY@10.0.0.9"},
                                        {"--net", "--net-pool", "10.0.0.0/31"},
                                        {"--net", "--net-bridge", "go=notakey@10.0.0.9,127.0.0.1:9"}}) {
    auto child = startDevservice(args);
    auto code = child.wait(20s);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0) << args[0];
  }
}

}  // namespace
