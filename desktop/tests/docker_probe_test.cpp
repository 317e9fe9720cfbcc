// The engine probe against a scripted engine, and how errors are classified.
#include "desktop/docker_probe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/context.hpp"
#include "base/sprintf.hpp"
#include "dockerapi/errors.hpp"
#include "fixtures/fake_engine.hpp"
#include "fixtures/temp_dir.hpp"

namespace desktop {
namespace {

using fixtures::EngineReply;
using fixtures::EngineRequest;
using fixtures::FakeEngine;

TEST(ClassifyDockerErr, ByKindThenByText) {
  struct Case {
    std::optional<base::Error> err;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "ok"},
      {base::errorf("ping: %w", dockerapi::APIError{401, "unauthorized"}.toError()), "denied"},
      {dockerapi::APIError{403, "forbidden"}.toError(), "denied"},
      {dockerapi::APIError{500, "permission denied on the socket"}.toError(), "error"},
      {dockerapi::APIError{404, "no such file"}.toError(), "error"},
      {base::errorf("dial unix /x: connect: %w", dockerapi::ErrPermission), "denied"},
      {base::Error("open //./pipe/docker_engine: Access is denied."), "denied"},
      {base::errorf("dial unix /x: connect: %w", dockerapi::ErrNotExist), "off"},
      {base::errorf("dial unix /x: connect: %w", dockerapi::ErrConnRefused), "off"},
      {base::Error("open //./pipe/docker_engine: The system cannot find the file specified."), "off"},
      {base::Error("dial tcp 10.0.0.5:2375: connectex: No connection could be made because the target machine actively "
                   "refused it."),
       "off"},
      {base::errorf("Get \"http://docker/_ping\": %w", base::errDeadlineExceeded), "error"},
      {base::Error("npipe yalniz Windows'ta desteklenir"), "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyDockerErr(c.err ? &*c.err : nullptr), c.want) << (c.err ? c.err->text() : "no error");
  }
}

class DockerProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fixtures::TempDir::create();
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
    if (const char* old = std::getenv("DOCKER_HOST")) old_ = old;
  }
  void TearDown() override {
    if (old_) {
      ::setenv("DOCKER_HOST", old_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }
  void pointAt(const std::string& endpoint) { ::setenv("DOCKER_HOST", endpoint.c_str(), 1); }

  std::optional<fixtures::TempDir> dir_;
  std::optional<std::string> old_;
};

TEST_F(DockerProbeTest, EngineAnswersGiveTheirState) {
  struct Case {
    std::string name;
    FakeEngine::Handler handler;
    std::string state, detail;
  };
  auto reply = [](int pingStatus, int versionStatus, std::string versionBody) {
    return [=](const EngineRequest& r) -> EngineReply {
      if (r.target == "/_ping") return {pingStatus, pingStatus == 403 ? R"({"message":"access denied"})" : "OK"};
      return {versionStatus, versionBody};
    };
  };
  const Case cases[] = {
      {"running", reply(200, 200, R"({"Version":"27.1.0","ApiVersion":"1.46"})"), "ok", "27.1.0"},
      {"denied by the engine", reply(403, 200, "{}"), "denied", "docker: access denied (HTTP 403)"},
      {"only the version fails", reply(200, 500, R"({"message":"boom"})"), "ok", ""},
      {"version that is not JSON", reply(200, 200, "<html>"), "ok", ""},
      {"engine error", reply(500, 200, "{}"), "error", "docker: OK (HTTP 500)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto engine = FakeEngine::start(*dir_ / ("e" + std::to_string(++n) + ".sock"), c.handler);
    ASSERT_TRUE(engine);
    pointAt((*engine)->endpoint());
    const auto got = probeDocker(std::chrono::seconds(4));
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
  }
}

TEST_F(DockerProbeTest, ASilentEngineIsAnErrorOnceTheLimitPasses) {
  auto engine = FakeEngine::start(*dir_ / "silent.sock", [](const EngineRequest&) {
    EngineReply silent;
    silent.stall = true;
    return silent;
  });
  ASSERT_TRUE(engine);
  pointAt((*engine)->endpoint());
  const auto start = std::chrono::steady_clock::now();
  const auto got = probeDocker(std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.state, "error");
  EXPECT_NE(got.detail.find("context deadline exceeded"), std::string::npos) << got.detail;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(DockerProbeTest, NoEngineListeningIsOff) {
  const auto dead = *dir_ / "dead.sock";
  ASSERT_TRUE(fixtures::makeDeadSocket(dead));
  for (const auto& path : {*dir_ / "missing.sock", dead}) {
    pointAt("unix://" + path.string());
    const auto got = probeDocker(std::chrono::seconds(4));
    EXPECT_EQ(got.state, "off") << got.detail;
    EXPECT_NE(got.detail.find(path.string()), std::string::npos) << got.detail;
  }
}

TEST_F(DockerProbeTest, AClientThatCannotBeMadeIsAnError) {
  pointAt("ssh://me@host");
  const auto got = probeDocker(std::chrono::seconds(4));
  EXPECT_EQ(got.state, "error");
  EXPECT_EQ(got.detail, "desteklenmeyen docker adresi semasi: \"ssh\"");
}

}  // namespace
}  // namespace desktop
