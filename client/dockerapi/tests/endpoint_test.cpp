// Where a client goes, from the endpoint text and the environment.
#include "endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "dockerapi/client.hpp"
#include "engine_loop.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"

namespace dockerapi {
namespace {

using testing::EngineLoop;
using testing::ScopedEnv;

TEST(EngineEndpoint, SchemesAndTheirTargets) {
  struct Case {
    std::string text;
    bool withTLS;
    Endpoint::Kind kind;
    std::string path, host, port, base;
  };
  using K = Endpoint::Kind;
  const Case cases[] = {
      {"unix:///var/run/docker.sock", false, K::Unix, "/var/run/docker.sock", "", "", "http://docker"},
      {"unix://docker.sock", false, K::Unix, "docker.sock", "", "", "http://docker"},
      {"UNIX:///tmp/e.sock", false, K::Unix, "/tmp/e.sock", "", "", "http://docker"},
      {"unix:///tmp/a%20b.sock", false, K::Unix, "/tmp/a b.sock", "", "", "http://docker"},
      {"npipe:////./pipe/docker_engine", false, K::Npipe, "\\\\.\\pipe\\docker_engine", "", "", "http://docker"},
      {"tcp://10.0.0.5:2375", false, K::TCP, "", "10.0.0.5", "2375", "http://10.0.0.5:2375"},
      {"tcp://10.0.0.5:2375", true, K::TCP, "", "10.0.0.5", "2375", "https://10.0.0.5:2375"},
      {"tcp://h:2375/x", false, K::TCP, "", "h", "2375", "http://h:2375"},
      {"TCP://h:2375", false, K::TCP, "", "h", "2375", "http://h:2375"},
      {"http://h", true, K::TCP, "", "h", "443", "https://h"},
      {"https://h:8443", false, K::TCP, "", "h", "8443", "https://h:8443"},
      {"tcp://[::1]:2376", false, K::TCP, "", "::1", "2376", "http://[::1]:2376"},
  };
  for (const auto& c : cases) {
    auto ep = parseEndpoint(c.text, c.withTLS);
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().text();
    EXPECT_EQ(ep->kind, c.kind) << c.text;
    EXPECT_EQ(ep->path, c.path) << c.text;
    EXPECT_EQ(ep->host, c.host) << c.text;
    EXPECT_EQ(ep->port, c.port) << c.text;
    EXPECT_EQ(ep->base, c.base) << c.text;
  }
}

TEST(EngineEndpoint, RefusedEndpointsSayWhy) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"ssh://me@host", "desteklenmeyen docker adresi semasi: \"ssh\""},
      {"/var/run/docker.sock", "desteklenmeyen docker adresi semasi: \"\""},
      {"://x", "gecersiz docker adresi \"://x\": parse \"://x\": missing protocol scheme"},
      {"tcp://h:x", "gecersiz docker adresi \"tcp://h:x\": parse \"tcp://h:x\": invalid port \":x\" after host"},
      {"tcp://[::1", "gecersiz docker adresi \"tcp://[::1\": parse \"tcp://[::1\": missing ']' in host"},
      {"unix:///a%zz", "gecersiz docker adresi \"unix:///a%zz\": parse \"unix:///a%zz\": invalid URL escape \"%zz\""},
      {"unix:///a\nb",
       "gecersiz docker adresi \"unix:///a\\nb\": parse \"unix:///a\\nb\": net/url: invalid control character in URL"},
  };
  EngineLoop loop;
  for (const auto& c : cases) {
    auto client = New(loop.executor(), c.text);
    ASSERT_FALSE(client) << c.text;
    EXPECT_EQ(client.error().text(), c.error);
  }
}

TEST(EngineEndpoint, NamedPipeMakesAClientWhoseRequestsFail) {
  EngineLoop loop;
  auto client = New(loop.executor(), "npipe:////./pipe/docker_engine");
  ASSERT_TRUE(client);
  auto pinged = loop.run((*client)->Ping(base::Context::background()));
  ASSERT_FALSE(pinged);
  EXPECT_NE(pinged.error().text().find("npipe yalniz Windows'ta desteklenir"), std::string::npos);
}

TEST(EngineEndpoint, FromTheEnvironment) {
  auto certs = fixtures::TempDir::create();
  ASSERT_TRUE(certs);
  struct Case {
    std::optional<std::string> host, certPath, verify;
    std::string wantHost, wantBase;
  };
  const std::string dir = certs->path().string();
  const Case cases[] = {
      {"  unix:///tmp/e.sock \n", std::nullopt, std::nullopt, "unix:///tmp/e.sock", "http://docker"},
      {"tcp://10.0.0.5:2375", std::nullopt, std::nullopt, "tcp://10.0.0.5:2375", "http://10.0.0.5:2375"},
      {"tcp://10.0.0.5:2375", std::nullopt, "1", "tcp://10.0.0.5:2375", "https://10.0.0.5:2375"},
      {"tcp://10.0.0.5:2375", std::nullopt, "0", "tcp://10.0.0.5:2375", "https://10.0.0.5:2375"},
      {"tcp://10.0.0.5:2375", dir, std::nullopt, "tcp://10.0.0.5:2375", "https://10.0.0.5:2375"},
      {"http://10.0.0.5:2375", std::nullopt, "1", "http://10.0.0.5:2375", "http://10.0.0.5:2375"},
      {"https://10.0.0.5", std::nullopt, std::nullopt, "https://10.0.0.5", "https://10.0.0.5"},
      // Only the lower-case prefixes read the TLS variables.
      {"TCP://10.0.0.5:2375", std::nullopt, "1", "TCP://10.0.0.5:2375", "http://10.0.0.5:2375"},
  };
  EngineLoop loop;
  for (const auto& c : cases) {
    ScopedEnv host("DOCKER_HOST", c.host), path("DOCKER_CERT_PATH", c.certPath), verify("DOCKER_TLS_VERIFY", c.verify);
    auto client = NewFromEnv(loop.executor());
    ASSERT_TRUE(client) << c.wantHost << ": " << client.error().text();
    EXPECT_EQ((*client)->Host(), c.wantHost);
    EXPECT_EQ((*client)->baseURL(), c.wantBase) << c.wantHost;
  }
}

TEST(EngineEndpoint, DefaultHostLooksInTheUsersPlaces) {
  if (::access("/var/run/docker.sock", F_OK) == 0) GTEST_SKIP() << "a system engine socket exists here and wins";
  auto dir = fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  const auto runtime = dir->path() / "run";
  const auto home = dir->path() / "home";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home / ".docker" / "run");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string()), h("HOME", home.string());
  EXPECT_EQ(DefaultHost(), "unix:///var/run/docker.sock");
  ASSERT_TRUE(fixtures::writeFile(home / ".docker" / "run" / "docker.sock", ""));
  EXPECT_EQ(DefaultHost(), "unix://" + (home / ".docker" / "run" / "docker.sock").string());
  ASSERT_TRUE(fixtures::writeFile(runtime / "docker.sock", ""));
  EXPECT_EQ(DefaultHost(), "unix://" + (runtime / "docker.sock").string());

  // Nothing anywhere: the system path, and requests fail with the dial error.
  ScopedEnv noXdg("XDG_RUNTIME_DIR", std::nullopt), noHome("HOME", std::nullopt), noHost("DOCKER_HOST", "");
  EngineLoop loop;
  auto client = NewFromEnv(loop.executor());
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->Host(), "unix:///var/run/docker.sock");
  auto pinged = loop.run((*client)->Ping(base::Context::background()));
  ASSERT_FALSE(pinged);
  EXPECT_TRUE(pinged.error().is(ErrNotExist)) << pinged.error().text();
  EXPECT_EQ(pinged.error().text(),
            "Get \"http://docker/_ping\": dial unix /var/run/docker.sock: connect: no such file or directory");
}

TEST(EngineTLS, MaterialFromTheCertificateFolder) {
  auto ca = fixtures::TestCA::create();
  auto other = fixtures::TestCA::create("Other CA");
  ASSERT_TRUE(ca && other);
  auto pair = ca->issueServer();
  auto otherPair = other->issueServer();
  ASSERT_TRUE(pair && otherPair);
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"empty folder", {}, ""},
      {"certificate without key", {{"cert.pem", pair->certPem}}, ""},
      {"unreadable CA falls back to the system's", {{"ca.pem", "not a certificate"}}, ""},
      {"matching pair", {{"ca.pem", ca->certPem()}, {"cert.pem", pair->certPem}, {"key.pem", pair->keyPem}}, ""},
      {"pair that does not fit",
       {{"cert.pem", pair->certPem}, {"key.pem", otherPair->keyPem}},
       "docker TLS anahtar cifti: "},
      {"pair that does not parse", {{"cert.pem", "garbage"}, {"key.pem", "garbage"}}, "docker TLS anahtar cifti: "},
  };
  for (const auto& c : cases) {
    auto dir = fixtures::TempDir::create();
    ASSERT_TRUE(dir);
    for (const auto& [name, text] : c.files) ASSERT_TRUE(fixtures::writeFile(*dir / name, text));
    auto loaded = loadTLS(dir->path().string());
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().text();
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().text().starts_with(c.error)) << c.name << ": " << loaded.error().text();
    }
  }
  EXPECT_TRUE(loadTLS(""));
}

}  // namespace
}  // namespace dockerapi
