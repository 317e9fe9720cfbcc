#include "i18n/i18n.hpp"
#include "desktop/server_addr.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>

#include "config/config.hpp"
#include "config_tree.hpp"

namespace {

// The texts below are the English ones, whatever the machine's language.
const bool englishTexts = [] {
  i18n::Set("en");
  return true;
}();

namespace fs = std::filesystem;
using ::testing::StartsWith;

const std::string defaultServer(config::DefaultServerAddr);
// No desktop text is in the shared catalogue yet: the lookup answers with the key.
constexpr const char* badServer = "The server address is invalid (example: tunnel.quarno.io:443).";

TEST(ServerAddr, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const std::string label253 = "a" + std::string(251, 'b') + "c";
  const Case cases[] = {
      {"  https://example.com:8443/ ", "example.com:8443"},
      {"\twss://relay.example.org\n", "relay.example.org"},
      {"https://wss://h.example/", "h.example"},
      {"example.com", "example.com"},
      {"10.0.0.1:1", "10.0.0.1:1"},
      {"a", "a"},
      {"a:65535", "a:65535"},
      {"a:00080", "a:00080"},
      {label253, label253},
      {label253 + ":443", label253 + ":443"},
      {"", defaultServer},
      {"   ", defaultServer},
      {"https://", defaultServer},
      {"https:///", defaultServer},
      {"localhost:8443", defaultServer},
      {"https://localhost:8443/", defaultServer},
      {"localhost:8444", "localhost:8444"},
      {"http://example.com", ""},
      {"HTTPS://example.com", ""},
      {"wss://https://example.com", ""},
      {"example.com//", ""},
      {"example.com/path", ""},
      {"a:0", ""},
      {"a:65536", ""},
      {"a:99999", ""},
      {"a:123456", ""},
      {"a:", ""},
      {":443", ""},
      {"-a.example", ""},
      {"a.example-", ""},
      {"a.example.", ""},
      {"a" + label253, ""},
      {"a:1:2", ""},
      {"[::1]:443", ""},
      {"user@example.com", ""},
      {"exa mple.com", ""},
      {"example.com\x01", ""},
      {"\xc3\xa9xample.com", ""},
      {std::string("exa\0mple.com", 12), ""},
  };
  for (const auto& c : cases) {
    auto got = desktop::validateServerAddr(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), badServer) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Anyone can paste anything: a long or hostile text is refused as fast as a short one.
TEST(ServerAddr, BoundedTimeForLongAndControlInput) {
  std::string controls;
  for (int i = 0; i < 10 * 1024; ++i) controls.push_back(static_cast<char>(i % 32));
  std::string dots;
  while (dots.size() < 10 * 1024) dots += "a-.";
  const std::string inputs[] = {std::string(10 * 1024, 'a'), std::string(10 * 1024, 'a') + ":1", dots, controls,
                                "https://" + std::string(10 * 1024, '-') + "!"};
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 200; ++round) {
    for (const auto& in : inputs) EXPECT_FALSE(desktop::validateServerAddr(in));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2)) << "1000 checks of 10 KB each";
}

using CAPath = ConfigTree;

TEST_F(CAPath, EmptyPathClearsTheSetting) {
  EXPECT_TRUE(desktop::validateCAPath(""));
  EXPECT_TRUE(desktop::validateCAPath(" \t\n"));
}

TEST_F(CAPath, FilesWithAndWithoutACertificate) {
  const std::string cert = readFile(std::string(QN_TEST_DATA_DIR) + "/ca_cert.pem");
  ASSERT_THAT(cert, StartsWith("-----BEGIN CERTIFICATE-----"));
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {cert, true},
      {"some words first\n" + key + broken + cert + "trailing words\n", true},
      {"", false},
      {"not pem at all", false},
      {key, false},
      {broken, false},
      {cert.substr(0, cert.size() / 2), false},
  };
  const std::string path = (root / "ca.pem").string();
  for (const auto& c : cases) {
    writeFile(path, c.content);
    auto r = desktop::validateCAPath("  " + path + " ");
    EXPECT_EQ(r.has_value(), c.ok) << c.content;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text(), "The file does not contain a valid PEM certificate.");
    }
  }
}

TEST_F(CAPath, UnreadableFileNamesTheCause) {
  const std::string missing = (root / "missing.pem").string();
  auto r = desktop::validateCAPath(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Could not read the CA certificate: open " + missing + ": no such file or directory");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "open " + missing + ": no such file or directory");

  auto dir = desktop::validateCAPath(root.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text().rfind("Could not read the CA certificate: ", 0), 0u) << dir.error().text();
}

}  // namespace
