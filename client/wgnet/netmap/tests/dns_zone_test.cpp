// The zone the node serves and the one the network page shows are one value.
#include "netmap/dns_zone.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

TEST(DNSZone, TheNetworkPageShowsTheSameZone) {
  const std::string path = std::string(QN_SOURCE_DIR) + "/desktop/frontend/src/app/network.js";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  const std::regex assign(R"(QN\.NET_DNS_ZONE\s*=\s*(['"])([^'"]*)\1)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, assign)) << "no QN.NET_DNS_ZONE in " << path;
  EXPECT_EQ(m[2].str(), netmap::kDNSZone);
  // One assignment only, so the one compared is the one the page uses.
  const std::string rest = m.suffix().str();
  EXPECT_FALSE(std::regex_search(rest, assign)) << "QN.NET_DNS_ZONE assigned twice in " << path;
}

}  // namespace
