// An engine endpoint behind TLS, played by openssl's test server, which
// answers every GET with a status page.
#include <gtest/gtest.h>

#include "dockerapi/client.hpp"
#include "engine_loop.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"

namespace dockerapi {
namespace {

using testing::ScopedEnv;

TEST(EngineOverTLS, TrustsOnlyTheFoldersCA) {
  const auto openssl = fixtures::findProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  auto dir = fixtures::TempDir::create();
  auto ca = fixtures::TestCA::create();
  auto other = fixtures::TestCA::create("Other CA");
  ASSERT_TRUE(dir && ca && other);
  auto pair = ca->issueServer();
  ASSERT_TRUE(pair);
  const auto certs = dir->path() / "certs";
  const auto strangers = dir->path() / "strangers";
  std::filesystem::create_directories(certs);
  std::filesystem::create_directories(strangers);
  ASSERT_TRUE(fixtures::writeFile(*dir / "server.crt", pair->certPem));
  ASSERT_TRUE(fixtures::writeFile(*dir / "server.key", pair->keyPem));
  ASSERT_TRUE(fixtures::writeFile(certs / "ca.pem", ca->certPem()));
  ASSERT_TRUE(fixtures::writeFile(strangers / "ca.pem", other->certPem()));
  auto port = fixtures::freeLoopbackPort();
  ASSERT_TRUE(port);
  fixtures::ChildOptions opts;
  opts.program = openssl;
  opts.args = {"s_server",
               "-accept",
               "127.0.0.1:" + std::to_string(*port),
               "-cert",
               (*dir / "server.crt").string(),
               "-key",
               (*dir / "server.key").string(),
               "-www",
               "-quiet"};
  opts.env = {};
  auto server = fixtures::ChildProcess::start(std::move(opts));
  ASSERT_TRUE(server) << server.error().text();
  if (auto up = fixtures::awaitPort(*port, std::chrono::seconds(10)); !up)
    GTEST_SKIP() << "openssl s_server did not start";

  const std::string host = "tcp://127.0.0.1:" + std::to_string(*port);
  ScopedEnv dockerHost("DOCKER_HOST", host);
  testing::EngineLoop loop;
  {
    ScopedEnv path("DOCKER_CERT_PATH", certs.string());
    auto client = NewFromEnv(loop.executor());
    ASSERT_TRUE(client) << client.error().text();
    auto pinged = loop.run((*client)->Ping(base::Context::background()));
    EXPECT_TRUE(pinged) << pinged.error().text();
  }
  {
    ScopedEnv path("DOCKER_CERT_PATH", strangers.string());
    auto client = NewFromEnv(loop.executor());
    ASSERT_TRUE(client);
    auto pinged = loop.run((*client)->Ping(base::Context::background()));
    ASSERT_FALSE(pinged);
    EXPECT_NE(pinged.error().text().find("certificate verify failed"), std::string::npos) << pinged.error().text();
  }
  {
    // Without the TLS variables the same endpoint is plain HTTP, which a TLS server does not answer.
    auto client = NewFromEnv(loop.executor());
    ASSERT_TRUE(client);
    EXPECT_FALSE(loop.run((*client)->Ping(base::Context::background())));
  }
}

}  // namespace
}  // namespace dockerapi
