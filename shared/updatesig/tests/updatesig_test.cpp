#include "updatesig/updatesig.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/base64.hpp"

namespace fs = std::filesystem;

namespace {

// Keys and signatures come from the openssl command line, an independent signer.
class Signer {
 public:
  explicit Signer(const fs::path& dir, const std::string& name) : dir_(dir), key_(dir / (name + ".pem")) {
    run("openssl genpkey -algorithm ed25519 -out " + key_.string());
    run("openssl pkey -in " + key_.string() + " -pubout -outform DER -out " + (dir_ / (name + ".der")).string());
    auto der = read(dir_ / (name + ".der"));
    // An Ed25519 SubjectPublicKeyInfo ends with the 32 raw key bytes.
    publicKey_ = base::encodeBase64(base::ByteView(der).last(32));
  }

  const std::string& publicKey() const { return publicKey_; }

  std::string sign(const std::string& manifest) const {
    const auto in = dir_ / "manifest.bin";
    const auto out = dir_ / "sig.bin";
    std::ofstream(in, std::ios::binary) << manifest;
    run("openssl pkeyutl -sign -rawin -inkey " + key_.string() + " -in " + in.string() + " -out " + out.string());
    return base::encodeBase64(read(out));
  }

 private:
  static void run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
  }
  static base::Bytes read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dir_, key_;
  std::string publicKey_;
};

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("updatesig-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    a_ = std::make_unique<Signer>(dir_, "a");
    b_ = std::make_unique<Signer>(dir_, "b");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static base::Result<void> verify(const std::string& manifest, const std::string& sig,
                                   std::optional<std::vector<std::string>> keys) {
    return updatesig::Verify(base::asBytes(manifest), base::asBytes(sig), keys);
  }

  fs::path dir_;
  std::unique_ptr<Signer> a_, b_;
  const std::string manifest_ = R"({"version":"1.2.3","files":[{"name":"x","sha256":"00"}]})";
};

}  // namespace

TEST_F(VerifyTest, AcceptsAnyConfiguredKeyAndSkipsMalformedOnes) {
  const auto sig = b_->sign(manifest_);
  EXPECT_TRUE(verify(manifest_, sig, std::vector<std::string>{a_->publicKey(), b_->publicKey()}));
  EXPECT_TRUE(verify(manifest_, sig + "\n", std::vector<std::string>{"not base64!", " " + b_->publicKey() + "\n"}));
  // A 31-byte key is skipped, not an error.
  EXPECT_TRUE(verify(manifest_, sig, std::vector<std::string>{base::encodeBase64(base::Bytes(31, 1)), b_->publicKey()}));
}

TEST_F(VerifyTest, Failures) {
  const auto sig = a_->sign(manifest_);
  const std::vector<std::string> keys{a_->publicKey()};
  struct Case {
    std::string manifest, sig;
    std::optional<std::vector<std::string>> keys;
    const base::Error* want;
  };
  const std::string sig63 = base::encodeBase64(base::Bytes(63, 7));
  const std::string sig65 = base::encodeBase64(base::Bytes(65, 7));
  for (const auto& c : std::vector<Case>{
           {manifest_, sig, std::vector<std::string>{}, &updatesig::errNoKey},
           {manifest_, "garbage", std::vector<std::string>{"bad", "also bad"}, &updatesig::errNoKey},
           {manifest_, sig63, keys, &updatesig::errBadSignature},
           {manifest_, sig65, keys, &updatesig::errBadSignature},
           {manifest_, "%%%", keys, &updatesig::errBadSignature},
           {manifest_ + "\n", sig, keys, &updatesig::errNotVerified},
           {"X" + manifest_.substr(1), sig, keys, &updatesig::errNotVerified},
           {manifest_, sig, std::vector<std::string>{b_->publicKey()}, &updatesig::errNotVerified},
       }) {
    auto got = verify(c.manifest, c.sig, c.keys);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*c.want)) << got.error().text();
  }
}

TEST_F(VerifyTest, NoListUsesTheBuiltInKeys) {
  // Test builds carry no update key, so an absent list finds none; an explicit list is used as given.
  EXPECT_TRUE(updatesig::BuiltinKeys().empty());
  auto got = verify(manifest_, a_->sign(manifest_), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(updatesig::errNoKey));
}

TEST(UpdateSig, ParseKeyList) {
  EXPECT_EQ(updatesig::ParseKeyList(""), std::vector<std::string>{});
  EXPECT_EQ(updatesig::ParseKeyList(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
}

TEST(UpdateSig, Describe) {
  EXPECT_EQ(updatesig::Describe(updatesig::errNoKey), "guncelleme imza anahtari yapilandirilmamis");
  EXPECT_EQ(updatesig::Describe(updatesig::errNoKey.wrap("guncelleme")), "guncelleme imza anahtari yapilandirilmamis");
  EXPECT_EQ(updatesig::Describe(updatesig::errNotVerified), "guncelleme imzasi dogrulanamadi (imza dogrulanamadi)");
}

TEST(UpdateSig, Newer) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  for (auto c : std::vector<Case>{
           {"1.10.0", "1.9.9", true},
           {"v2", "1.99.99", true},
           {"1.2.4", "v1.2.3", true},
           {"1.2.3", "1.2.3", false},
           {"1.2.3", "1.2.3-rc1", false},
           {"1.2.3-rc1", "1.2.3", false},
           {"1.2.3+build7", "1.2.2", true},
           {"not a version", "0.0.1", false},
           {"0.0.1", "not a version", true},
           {"V9.0.0", "0.0.1", false},  // only a lower-case v is dropped
           {"1.2.3.4", "1.2.0", false},  // third piece "3.4" reads 0
           {"1.2.3.4", "1.1.9", true},
           {" 2.0.0\n", "1.0.0", true},
           {"99999999999999999999.0.0", "1.0.0", false},  // too large reads 0
           {"1.-1.0", "1.0.0", false},
           {"0.0.0", "", false},
       }) {
    EXPECT_EQ(updatesig::Newer(c.a, c.b), c.newer) << c.a << " > " << c.b;
  }
}
