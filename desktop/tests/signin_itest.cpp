// Browser sign-in against the stand-in's HTTPS endpoints, trusted through
// SSL_CERT_FILE as the system's roots would be.
#include <gmock/gmock.h>

#include <boost/json.hpp>
#include <thread>

#include "app_support.hpp"
#include "catalogue/catalogue.hpp"
#include "fixtures/test_ca.hpp"
#include "service/service.hpp"

namespace desktop::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

// What the endpoints answer: the code answer once, then the token answers in
// turn (the last one repeats).
struct Script {
  std::mutex mu;
  std::vector<service::DeviceAnswer> codes;
  std::vector<service::DeviceAnswer> tokens;
  std::size_t nextCode = 0, nextToken = 0;

  service::DeviceAnswer answer(const service::DeviceRequest& r) {
    std::lock_guard lock(mu);
    auto& list = r.path == "/api/v1/device/code" ? codes : tokens;
    auto& next = r.path == "/api/v1/device/code" ? nextCode : nextToken;
    if (list.empty()) return {.status = 404};
    const auto& a = list[std::min(next, list.size() - 1)];
    ++next;
    return a;
  }
};

service::DeviceAnswer body(std::string text) { return {.body = std::move(text)}; }

class SignIn : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto ca = fixtures::TestCA::create();
    ASSERT_TRUE(ca);
    auto pair = ca->issueServer();
    ASSERT_TRUE(pair);
    const std::string caFile = (root / "ca.pem").string();
    ASSERT_TRUE(fixtures::writeFile(caFile, ca->certPem()));
    if (const char* v = std::getenv("SSL_CERT_FILE")) savedCertFile_ = v;
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);

    service::Options o;
    o.token = "qrn_live_approved";
    o.tlsCertPem = pair->certPem;
    o.tlsKeyPem = pair->keyPem;
    o.publicHTTP = false;
    o.deviceLogin = [this](const service::DeviceRequest& r) { return script.answer(r); };
    auto s = service::Server::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"("})");
    deps.hostname = [] { return std::string("test-host"); };
    deps.timings.PollDefault = 100ms;
    deps.timings.ExpiryDefault = 800ms;
  }
  void TearDown() override {
    AppTest::TearDown();
    srv.reset();
    if (savedCertFile_)
      ::setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

  std::vector<std::string> tokenPolls() {
    std::vector<std::string> bodies;
    for (const auto& r : srv->deviceRequests())
      if (r.path == "/api/v1/device/token") bodies.push_back(r.body);
    return bodies;
  }
  // Waits until the flow with this device code has polled once; a fixed
  // sleep can end before a loaded machine gets there.
  bool polled(std::string_view code) {
    const std::string body = R"({"device_code":")" + std::string(code) + R"("})";
    for (int i = 0; i < 1000; ++i) {
      const auto all = tokenPolls();
      if (std::find(all.begin(), all.end(), body) != all.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> deviceEvents() {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name.starts_with("device:") || e.name == "auth:changed")
        out.push_back(e.name + (e.payload ? " " + std::string(json::parse(*e.payload).as_string()) : ""));
    return out;
  }

  Script script;
  std::unique_ptr<service::Server> srv;

 private:
  std::optional<std::string> savedCertFile_;
};

TEST_F(SignIn, ApprovalAfterPendingAnswersStoresTheTokenAndConnects) {
  script.codes = {
      body(R"({"device_code":"dc1","user_code":"AB CD&x","verification_uri":"/device","interval":0,"expires_in":30})")};
  script.tokens = {body(R"({"status":"pending"})"), body(R"({"status":"approved"})"),
                   body(R"({"status":"approved","token":"qrn_live_approved"})")};
  make();
  const auto started = std::chrono::steady_clock::now();
  const json::value result = json::parse(app->StartDeviceLogin());
  const std::string base = "https://" + srv->hostPort();
  EXPECT_EQ(result.at("user_code"), "AB CD&x");
  EXPECT_EQ(std::string(result.at("verify_url").as_string()), base + "/device?code=AB%20CD%26x");
  EXPECT_THAT(shell.requests(), ::testing::Contains("open " + base + "/device?code=AB%20CD%26x"));

  ASSERT_TRUE(shell.waitEvent("auth:changed"));
  EXPECT_THAT(deviceEvents(), ElementsAre("device:approved", "auth:changed"));
  // Interval 0: three polls, each a default interval after the last.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * deps.timings.PollDefault);
  EXPECT_THAT(tokenPolls(),
              ElementsAre(R"({"device_code":"dc1"})", R"({"device_code":"dc1"})", R"({"device_code":"dc1"})"));
  EXPECT_EQ(srv->deviceRequests().front().body, R"({"name":"test-host"})");
  EXPECT_EQ(app->cfgCopy().Token, "qrn_live_approved");
  EXPECT_TRUE(srv->awaitConnection(10s));  // afterLogin connected with the new token
}

TEST_F(SignIn, DenialAndExpiryEndThePollWithAnError) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"denied"})", tm("dev.denied")},
      {R"({"status":"pending"})", tm("dev.expired")},  // expires_in 0: the shrunk default life
      {R"(not json at all)", tm("dev.expired")},
  };
  for (const auto& [answer, text] : cases) {
    script.codes = {body(R"({"device_code":"dc","user_code":"U","verification_uri":"/d","interval":0})")};
    script.tokens = {body(answer)};
    script.nextCode = script.nextToken = 0;
    make();
    app->StartDeviceLogin();
    ASSERT_TRUE(shell.waitEvent("device:error")) << answer;
    EXPECT_THAT(deviceEvents(), ElementsAre("device:error " + text)) << answer;
    EXPECT_FALSE(app->IsAuthed());
    app.reset();
    shell.clear();
  }
}

TEST_F(SignIn, ASecondStartAndALogoutEndThePollSilently) {
  script.codes = {body(R"({"device_code":"first","user_code":"U","verification_uri":"/d","interval":0})"),
                  body(R"({"device_code":"second","user_code":"V","verification_uri":"/d","interval":0})")};
  script.tokens = {body(R"({"status":"pending"})")};
  make();
  app->StartDeviceLogin();
  ASSERT_TRUE(polled("first"));
  app->StartDeviceLogin();
  ASSERT_TRUE(polled("second"));
  app->Logout();
  const std::size_t polls = tokenPolls().size();
  std::this_thread::sleep_for(deps.timings.ExpiryDefault + 200ms);
  EXPECT_EQ(tokenPolls().size(), polls);  // nothing polls any more
  // Once the second started, the first never polled again.
  const auto all = tokenPolls();
  auto firstSecond = std::find(all.begin(), all.end(), R"({"device_code":"second"})");
  ASSERT_NE(firstSecond, all.end());
  EXPECT_EQ(std::count(firstSecond, all.end(), R"({"device_code":"first"})"), 0);
  EXPECT_THAT(deviceEvents(), ElementsAre("auth:changed"));  // the logout's, and no device:error
}

TEST_F(SignIn, BadCodeAnswersAreRefusedWithoutPolling) {
  const std::string bad = tm("dev.badResponse");
  struct Case {
    const char* name;
    service::DeviceAnswer answer;
  };
  const Case cases[] = {
      {"not JSON", body("<html>")},
      {"not an object", body("[1,2]")},
      {"no device_code", body(R"({"user_code":"U","verification_uri":"/d"})")},
      {"empty device_code", body(R"({"device_code":"","user_code":"U","verification_uri":"/d"})")},
      {"device_code a number", body(R"({"device_code":7,"user_code":"U","verification_uri":"/d"})")},
      {"interval a text", body(R"({"device_code":"d","user_code":"U","verification_uri":"/d","interval":"5"})")},
      {"another host", body(R"({"device_code":"d","user_code":"U","verification_uri":"@evil.example/x"})")},
      {"absolute URL", body(R"({"device_code":"d","user_code":"U","verification_uri":"https://evil.example/x"})")},
      {"over 1 MiB", body(R"({"device_code":"d","user_code":"U","verification_uri":"/d","pad":")" +
                          std::string(1 << 20, 'x') + R"("})")},
      {"a redirect", {.status = 302, .body = "", .headers = {{"Location", "https://evil.example/"}}}},
  };
  make();
  for (const auto& c : cases) {
    script.codes = {c.answer};
    script.nextCode = 0;
    const json::value result = json::parse(app->StartDeviceLogin());
    const bool refused = result.is_object() && result.as_object().contains("error");
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(std::string(result.at("error").as_string()), bad) << c.name;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tokenPolls().empty());
  for (const auto& r : shell.requests()) EXPECT_FALSE(r.starts_with("open ")) << r;
}

TEST_F(SignIn, AnUnreachableServerOrAnUntrustedOneIsReported) {
  writeFile(userFile(), R"({"server_addr":"127.0.0.1:9"})");
  make();
  json::value result = json::parse(app->StartDeviceLogin());
  EXPECT_THAT(std::string(result.at("error").as_string()), ::testing::StartsWith("could not reach the server: "));
  app.reset();
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"("})");
  script.codes = {body(R"({"device_code":"d","user_code":"U","verification_uri":"/d"})")};
  make();
  result = json::parse(app->StartDeviceLogin());
  EXPECT_THAT(std::string(result.at("error").as_string()), ::testing::StartsWith("could not reach the server: "));
  EXPECT_TRUE(srv->deviceRequests().empty());  // the request never left an unverified connection
}

TEST_F(SignIn, HugeAndNegativeIntervalsNeverPollFasterThanAsked) {
  script.codes = {body(
      R"({"device_code":"d","user_code":"U","verification_uri":"/d","interval":9223372036854775807,"expires_in":-5})")};
  script.tokens = {body(R"({"status":"pending"})")};
  make();
  app->StartDeviceLogin();
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(tokenPolls().empty());
  app->CancelDeviceLogin();

  script.codes = {body(R"({"device_code":"d","user_code":"U","verification_uri":"/d","interval":-3})")};
  script.nextCode = 0;
  app->StartDeviceLogin();
  std::this_thread::sleep_for(deps.timings.PollDefault * 3 + 50ms);
  const auto polls = tokenPolls().size();
  EXPECT_GE(polls, 1u);
  EXPECT_LE(polls, 3u);
}

}  // namespace
}  // namespace desktop::testing
