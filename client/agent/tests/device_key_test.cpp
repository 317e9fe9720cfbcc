// The device key's storage form, the certificate request, the certificate
// test and the report signature, checked with OpenSSL's own readers.
#include "device/device_key.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <ctime>
#include <string>

#include "fixtures/test_ca.hpp"

namespace agent::device {
namespace {

using namespace base::ssl;

keyPtr mustNewKey() {
  auto key = newDeviceKey();
  EXPECT_TRUE(key) << key.error().text();
  return key ? std::move(*key) : nullptr;
}

std::string keyOnCurve(const char* curve) {
  keyPtr key(EVP_EC_gen(curve));
  auto pem = deviceKeyPEM(key.get());
  EXPECT_TRUE(pem);
  return *pem;
}

TEST(DeviceKey, StoredAsOneSEC1BlockAndReadBack) {
  auto key = mustNewKey();
  auto pem = deviceKeyPEM(key.get());
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *pem;
  EXPECT_TRUE(pem->ends_with("-----END EC PRIVATE KEY-----\n"));
  EXPECT_EQ(pem->find("Proc-Type"), std::string::npos);
  auto back = parseDeviceKey("leading text\n" + *pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
}

TEST(DeviceKey, RefusesWhatIsNoP256Key) {
  const std::string p384 = keyOnCurve("P-384");
  ASSERT_TRUE(p384.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no block", "just some text\n"},
      {"block of garbage", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"},
      {"broken base64", "-----BEGIN EC PRIVATE KEY-----\n!!!!\n-----END EC PRIVATE KEY-----\n"},
      {"another curve", p384},
      {"a good key after a bad first block", "-----BEGIN X-----\nAAAA\n-----END X-----\n" + keyOnCurve("P-256")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseDeviceKey(c.text)) << c.name;
}

TEST(DeviceKey, RequestNamesOnlyTheClientAndCarriesNoExtension) {
  auto key = mustNewKey();
  auto pem = certRequestPEM(key.get(), "client-42");
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  bioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  requestPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "client-42");
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), key.get()), 1);
}

TEST(DeviceKey, AcceptsOnlyACertificateOfOurKeyAndClient) {
  auto ca = fixtures::TestCA::create();
  ASSERT_TRUE(ca);
  auto key = mustNewKey();
  auto csr = certRequestPEM(key.get(), "client-42");
  ASSERT_TRUE(csr);
  const std::int64_t t0 = 1'700'000'000;
  auto issue = [&](fixtures::DeviceCertOrder o) {
    o.requestPem = *csr;
    o.notBeforeUnix = t0;
    auto cert = ca->issueDevice(o);
    EXPECT_TRUE(cert) << cert.error().text();
    return cert ? *cert : std::string();
  };
  const std::string good = issue({});
  auto v = parseCert(good, key.get(), "client-42");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->notBefore, base::Time::fromUnix(t0));
  EXPECT_EQ(v->notAfter, base::Time::fromUnix(t0 + 90 * 24 * 3600));

  // The block's type is not looked at; only the first block counts.
  std::string retyped = good;
  retyped.replace(retyped.find("BEGIN CERTIFICATE"), 17, "BEGIN WHATEVER");
  retyped.replace(retyped.find("END CERTIFICATE"), 15, "END WHATEVER");
  EXPECT_TRUE(parseCert(retyped, key.get(), "client-42"));

  const struct {
    const char* name;
    std::string text;
    std::string clientID;
  } refused[] = {
      {"another client id", good, "client-43"},
      {"a prefix of the client id", good, "client-4"},
      {"another key", issue({.otherKey = true}), "client-42"},
      {"another common name", issue({.commonName = "someone-else"}), "client-42"},
      {"a request instead of a certificate", *csr, "client-42"},
      {"no PEM", "not pem", "client-42"},
      {"a bad block before the good one", "-----BEGIN X-----\nAAAA\n-----END X-----\n" + good, "client-42"},
  };
  for (const auto& c : refused) EXPECT_FALSE(parseCert(c.text, key.get(), c.clientID)) << c.name;
}

TEST(DeviceKey, SignatureVerifiesOverSHA256OfTheText) {
  auto key = mustNewKey();
  const std::string text = "quarno-posture-v1\nch\nlinux";
  auto sig = signSHA256(key.get(), text);
  ASSERT_TRUE(sig) << sig.error().text();
  mdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()),
            1);
  mdCtxPtr other(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(other.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_NE(EVP_DigestVerify(other.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>("x"), 1), 1);
}

}  // namespace
}  // namespace agent::device
