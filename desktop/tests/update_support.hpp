#pragma once
// What the desktop update tests share: manifests signed with the tests' key
// (made at configure time; its private half is in the build folder), digests,
// and an App whose update base is a TLS stand-in trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "app_support.hpp"
#include "base/strings.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/file_bytes.hpp"
#include "fixtures/test_ca.hpp"
#include "service/service.hpp"

namespace desktop {
inline void PrintTo(const UpdateInfo& u, std::ostream* os) { *os << base::json::encode(u).value_or("?"); }
}  // namespace desktop

namespace desktop::testing {

namespace fs = std::filesystem;

using fixtures::readAll;
using fixtures::sha256Hex;

// The signature file of `data` under the tests' key: base64 and a line feed.
inline std::string signWithTestKey(const fs::path& scratch, std::string_view data) {
  const fs::path msg = scratch / "to-sign";
  { std::ofstream(msg, std::ios::binary | std::ios::trunc) << data; }
  auto r = fixtures::runShell(std::string("openssl pkeyutl -sign -rawin -inkey '") + QN_TEST_UPDATE_KEY_PEM +
                              "' -in '" + msg.string() + "' | base64 -w0");
  EXPECT_EQ(r.exit, 0) << r.output;
  return std::string(base::trimSpace(r.output)) + "\n";
}

struct entry {
  std::string name, sha256;
  std::int64_t size = 0;
};

inline std::string manifestText(std::string_view version, const std::map<std::string, entry>& files) {
  std::string out = "{\"version\":\"" + std::string(version) + "\",\"files\":{";
  bool first = true;
  for (const auto& [key, f] : files) {
    if (!first) out += ",";
    first = false;
    out += "\"" + key + "\":{\"name\":\"" + f.name + "\",\"sha256\":\"" + f.sha256 +
           "\",\"size\":" + std::to_string(f.size) + "}";
  }
  return out + "}}";
}

// An App (release version, the tests' key) against a TLS stand-in that
// serves the update routes; proxies cleared, temporary files in a folder of
// the test's own.
class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
      ::unsetenv(v);
    auto ca = fixtures::TestCA::create();
    ASSERT_TRUE(ca);
    auto pair = ca->issueServer();
    ASSERT_TRUE(pair);
    const std::string caFile = (root / "ca.pem").string();
    ASSERT_TRUE(fixtures::writeFile(caFile, ca->certPem()));
    save("SSL_CERT_FILE", caFile);
    tmp = root / "tmp";
    fs::create_directories(tmp);
    save("TMPDIR", tmp.string());

    service::Options o;
    o.tlsCertPem = pair->certPem;
    o.tlsKeyPem = pair->keyPem;
    o.publicHTTP = false;
    auto s = service::Server::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"("})");
  }
  void TearDown() override {
    AppTest::TearDown();
    srv.reset();
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // Serves a signed manifest (and its signature) at "/bin/desktop.json".
  void serveManifest(const std::string& text) {
    srv->setFileRoute("/bin/desktop.json", {.body = text});
    srv->setFileRoute("/bin/desktop.json.sig", {.body = signWithTestKey(root, text)});
  }

  std::unique_ptr<service::Server> srv;
  fs::path tmp;

 private:
  void save(const std::string& name, const std::string& value) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace desktop::testing
