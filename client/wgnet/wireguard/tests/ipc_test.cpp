#include "ipc.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wireguard;

const std::string kKey(64, 'a');

TEST(IpcSet, ParsesPeersWithTheirKeys) {
  auto cfg = parseIpcSet("private_key=" + std::string(64, '1') + "\npublic_key=" + kKey +
                         "\nallowed_ip=10.0.0.7/24\nallowed_ip=fd00::1/128\nendpoint=10.1.0.2:51820\n"
                         "persistent_keepalive_interval=25\npublic_key=" +
                         std::string(64, 'B') + "\nremove=true\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_TRUE(cfg->privateKey);
  ASSERT_EQ(cfg->peers.size(), 2u);
  const auto& p = cfg->peers[0];
  ASSERT_EQ(p.allowedIPs.size(), 2u);
  EXPECT_EQ(p.allowedIPs[0].toString(), "10.0.0.0/24") << "masked to its length";
  EXPECT_EQ(p.allowedIPs[1].toString(), "fd00::1/128");
  EXPECT_EQ(p.endpoint.value_or(""), "10.1.0.2:51820");
  EXPECT_EQ(p.persistentKeepalive.value_or(-1), 25);
  EXPECT_FALSE(p.remove);
  EXPECT_TRUE(cfg->peers[1].remove);
  EXPECT_EQ(cfg->peers[1].publicKey[0], 0xbb);
}

TEST(IpcSet, BadLinesNameTheirKeyAndNeverEchoThePrivateKey) {
  const std::string secret = std::string(63, '7') + "x";
  const struct {
    std::string text;
    std::string says;
  } cases[] = {
      {"private_key=" + secret + "\n", "private_key"},
      {"public_key=1234\n", "public_key"},
      {"allowed_ip=10.0.0.1/32\n", "before public_key"},
      {"endpoint=10.0.0.1:1\n", "before public_key"},
      {"public_key=" + kKey + "\nallowed_ip=10.0.0.1\n", "allowed_ip"},
      {"public_key=" + kKey + "\nallowed_ip=10.0.0.1/33\n", "allowed_ip"},
      {"public_key=" + kKey + "\nallowed_ip=10.0.0.300/8\n", "allowed_ip"},
      {"public_key=" + kKey + "\npersistent_keepalive_interval=65536\n", "persistent_keepalive_interval"},
      {"public_key=" + kKey + "\nremove=yes\n", "remove"},
      {"listen_port=51820\n", "listen_port"},
      {"public_key=" + kKey + "\npreshared_key=" + kKey + "\n", "preshared_key"},
      {"just words\n", "key=value"},
  };
  for (const auto& c : cases) {
    auto got = parseIpcSet(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().text().find(c.says), std::string::npos) << got.error().text();
    EXPECT_EQ(got.error().text().find(secret), std::string::npos) << "private key leaked: " << got.error().text();
  }
}

}  // namespace
