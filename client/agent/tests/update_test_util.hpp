#pragma once
// What the self-update tests share: an Ed25519 signing key made at run time
// with the openssl command, manifests signed with it, and a folder holding a
// stand-in executable beside which the update keeps its side files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "base/strings.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/file_bytes.hpp"
#include "fixtures/temp_dir.hpp"

namespace agent::testing {

namespace fs = std::filesystem;

using fixtures::readAll;
using fixtures::sha256Hex;
using fixtures::writeAll;

// The names in a folder.
inline std::set<std::string> folderNames(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// An Ed25519 key pair in a folder of its own.
class signingKey {
 public:
  static std::optional<signingKey> make() {
    auto dir = fixtures::TempDir::create("quarno-updkey");
    if (!dir) return std::nullopt;
    signingKey k(std::move(*dir));
    const std::string key = (k.dir_ / "key.pem").string();
    auto gen = fixtures::runShell("openssl genpkey -algorithm ed25519 -out '" + key + "'");
    if (gen.exit != 0) {
      ADD_FAILURE() << "openssl genpkey: " << gen.output;
      return std::nullopt;
    }
    auto pub = fixtures::runShell("openssl pkey -in '" + key + "' -pubout -outform DER | tail -c 32 | base64 -w0");
    if (pub.exit != 0) {
      ADD_FAILURE() << "openssl pkey: " << pub.output;
      return std::nullopt;
    }
    k.pub_ = std::string(base::trimSpace(pub.output));
    return k;
  }

  const std::string& publicKey() const { return pub_; }

  // The signature file of `data`: base64 and a line feed.
  std::string sign(std::string_view data) const {
    const fs::path msg = dir_ / "msg";
    writeAll(msg, data);
    auto r = fixtures::runShell("openssl pkeyutl -sign -rawin -inkey '" + (dir_ / "key.pem").string() + "' -in '" +
                                msg.string() + "' | base64 -w0");
    EXPECT_EQ(r.exit, 0) << r.output;
    return std::string(base::trimSpace(r.output)) + "\n";
  }

 private:
  explicit signingKey(fixtures::TempDir dir) : dir_(std::move(dir)) {}
  fixtures::TempDir dir_;
  std::string pub_;
};

struct manifestFile {
  std::string name;
  std::string sha256;
};

// A manifest text with one entry per platform key.
inline std::string manifestText(std::string_view version, const std::map<std::string, manifestFile>& files) {
  std::string out = "{\"version\":\"" + std::string(version) + "\",\"files\":{";
  bool first = true;
  for (const auto& [key, f] : files) {
    if (!first) out += ",";
    first = false;
    out += "\"" + key + "\":{\"name\":\"" + f.name + "\",\"sha256\":\"" + f.sha256 + "\",\"size\":0}";
  }
  return out + "}}";
}

}  // namespace agent::testing
