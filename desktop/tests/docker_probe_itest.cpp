// The engine probe against a real engine, and as an unprivileged user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "desktop/docker_probe.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/docker_engine.hpp"
#include "fixtures/fake_engine.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/temp_dir.hpp"

namespace desktop {
namespace {

// Started with QN_PROBE_AS_CHILD, this program only probes the engine that
// DOCKER_HOST names and prints its state and detail on lines of their own.
class ProbeAsChild : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("QN_PROBE_AS_CHILD") == nullptr) return;
    const auto got = probeDocker(std::chrono::seconds(4));
    std::printf("probe-state=%s\nprobe-detail=%s\n", got.state.c_str(), got.detail.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
};
[[maybe_unused]] auto* const probeAsChild = ::testing::AddGlobalTestEnvironment(new ProbeAsChild);

TEST(DockerProbeReal, ARunningEngineIsOkWithItsVersion) {
  if (auto why = fixtures::DockerEngine::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto engine = fixtures::DockerEngine::start();
  if (!engine) GTEST_SKIP() << "dockerd cannot start here: " << engine.error().text();
  ::setenv("DOCKER_HOST", (*engine)->endpoint().c_str(), 1);
  const auto got = probeDocker(std::chrono::seconds(4));
  ::unsetenv("DOCKER_HOST");
  EXPECT_EQ(got.state, "ok") << got.detail;
  EXPECT_FALSE(got.detail.empty());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(got.detail.front()))) << got.detail;
}

TEST(DockerProbeReal, AnotherUserAgainstAnOwnerOnlySocketIsDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as uid 65534";
  const auto setpriv = fixtures::findProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  auto dir = fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  // The folder lets anyone through, so only the socket's own mode refuses.
  ASSERT_EQ(::chmod(dir->path().c_str(), 0711), 0);
  auto engine = fixtures::FakeEngine::start(*dir / "engine.sock", fixtures::FakeEngine::engine("1.45"), 0600);
  ASSERT_TRUE(engine);

  // The probe's state and detail, run as uid 65534.
  auto probeAsNobody = [&]() -> std::pair<std::string, std::string> {
    fixtures::ChildOptions opts;
    opts.program = setpriv;
    opts.args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                 std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=DockerProbeReal.AnotherUserAgainstAnOwnerOnlySocketIsDenied"};
    opts.env = {"QN_PROBE_AS_CHILD=1", "DOCKER_HOST=" + (*engine)->endpoint()};
    auto child = fixtures::ChildProcess::start(std::move(opts));
    if (!child) return {"child did not start", child.error().text()};
    std::pair<std::string, std::string> out;
    for (;;) {
      auto line = child->readLine(std::chrono::seconds(10));
      if (!line) return {"no answer", line.error().text()};
      if (line->starts_with("probe-state=")) out.first = line->substr(12);
      if (line->starts_with("probe-detail=")) return {out.first, line->substr(13)};
    }
  };
  const auto [state, detail] = probeAsNobody();
  EXPECT_EQ(state, "denied") << detail;
  EXPECT_NE(detail.find("permission denied"), std::string::npos) << detail;
  EXPECT_EQ((*engine)->connections(), 0);

  // The same socket open to everyone answers the same user.
  ASSERT_EQ(::chmod((*dir / "engine.sock").c_str(), 0666), 0);
  EXPECT_EQ(probeAsNobody().first, "ok");
}

}  // namespace
}  // namespace desktop
