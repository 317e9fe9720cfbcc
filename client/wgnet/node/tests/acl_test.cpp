// The access list as the map sends it, compiled, and its rules matched
// against parsed packets.
#include "acl.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using protocol::NetACLRule;
using wgnet::aclRule;
using wgnet::Ip4;

Ip4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

std::string prefixes(const aclRule& r) {
  std::string out;
  for (const auto& p : r.src) out += (out.empty() ? "" : " ") + p.addr.to_string() + "/" + std::to_string(p.bits);
  return out;
}

TEST(ACL, CompileKeepsSoundRulesAndDropsTheRest) {
  struct Case {
    const char* what;
    NetACLRule in;
    bool kept;
    std::uint8_t proto = 0;
    std::optional<std::pair<int, int>> ports = std::nullopt;
    const char* src = "";
  };
  const Case cases[] = {
      {"any in capitals", {"r1", {"10.7.0.2"}, "ANY", ""}, true, 0, std::nullopt, "10.7.0.2/32"},
      {"empty proto is any", {"", {"10.7.0.2"}, "", ""}, true, 0, std::nullopt, "10.7.0.2/32"},
      {"Tcp", {"", {"10.7.0.2"}, "Tcp", "22"}, true, 6, std::pair{22, 22}, "10.7.0.2/32"},
      {"udp", {"", {"10.7.0.2"}, "udp", ""}, true, 17, std::nullopt, "10.7.0.2/32"},
      {"icmp", {"", {"10.7.0.2"}, "icmp", ""}, true, 1, std::nullopt, "10.7.0.2/32"},
      {"proto with blanks", {"", {"10.7.0.2"}, " tcp ", ""}, false},
      {"unknown proto", {"", {"10.7.0.2"}, "sctp", ""}, false},
      {"icmp with ports", {"", {"10.7.0.2"}, "icmp", "80"}, false},
      {"blank ports are none", {"", {"10.7.0.2"}, "tcp", " \t"}, true, 6, std::nullopt, "10.7.0.2/32"},
      {"range with blanks", {"", {"10.7.0.2"}, "tcp", "80 - 90"}, true, 6, std::pair{80, 90}, "10.7.0.2/32"},
      {"ports trimmed", {"", {"10.7.0.2"}, "any", " 443 "}, true, 0, std::pair{443, 443}, "10.7.0.2/32"},
      {"backwards range", {"", {"10.7.0.2"}, "tcp", "100-50"}, false},
      {"port 0", {"", {"10.7.0.2"}, "tcp", "0"}, false},
      {"range from 0", {"", {"10.7.0.2"}, "tcp", "0-10"}, false},
      {"port above 65535", {"", {"10.7.0.2"}, "udp", "65536"}, false},
      {"garbage port", {"", {"10.7.0.2"}, "udp", "http"}, false},
      {"only IPv6 sources", {"", {"fd00::1", "fd00::/64", "::ffff:10.7.0.2"}, "any", ""}, false},
      {"no sources", {"", {}, "any", ""}, false},
      {"garbage skipped, IPv4 kept",
       {"", {"nonsense", "10.1.2.3/16", "fd00::/8", "10.9.9.9", "10.0.0.0/33", "10.0.0.1/"}, "any", ""},
       true,
       0,
       std::nullopt,
       "10.1.0.0/16 10.9.9.9/32"},
      {"whole internet", {"", {"1.2.3.4/0"}, "any", ""}, true, 0, std::nullopt, "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = wgnet::compileACL({c.in});
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(out[0].id, c.in.ID);
    EXPECT_EQ(out[0].proto, c.proto);
    EXPECT_EQ(out[0].ports, c.ports.has_value());
    if (c.ports) {
      EXPECT_EQ(out[0].lo, c.ports->first);
      EXPECT_EQ(out[0].hi, c.ports->second);
    }
    EXPECT_EQ(prefixes(out[0]), c.src);
  }
}

TEST(ACL, DroppedRulesLeaveTheOthersInOrder) {
  const auto out = wgnet::compileACL({{"a", {"10.7.0.2"}, "tcp", "22"},
                                      {"bad", {"10.7.0.2"}, "gre", ""},
                                      {"b", {"10.7.0.3"}, "udp", ""},
                                      {"c", {"10.7.0.4"}, "", ""}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[1].id, "b");
  EXPECT_EQ(out[2].id, "c");
}

TEST(ACL, PortRanges) {
  using R = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
  const std::pair<const char*, R> cases[] = {
      {"80", R{{80, 80}}},
      {"80-90", R{{80, 90}}},
      {" 80 - 90 ", R{{80, 90}}},
      {"1-65535", R{{1, 65535}}},
      {"90-90", R{{90, 90}}},
      {"100-50", R{}},
      {"0", R{}},
      {"65536", R{}},
      {"80-65536", R{}},
      {"80-", R{}},
      {"-80", R{}},
      {"80-90-100", R{}},
      {"+80", R{}},
      {"8 0", R{}},
      {"", R{}},
      {"99999999999999999999", R{}},
      {"80-0", R{}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(wgnet::parsePortRange(text), want) << '"' << text << '"';
}

wgnet::ipPkt packet(const char* src, std::uint8_t proto, std::uint16_t dstPort = 0, std::uint8_t icmpType = 0) {
  wgnet::ipPkt p;
  p.src = ip(src);
  p.dst = ip("10.7.0.1");
  p.proto = proto;
  p.dstPort = dstPort;
  p.srcPort = 40000;
  p.icmpType = icmpType;
  return p;
}

TEST(ACL, MatchTakesSourceProtocolAndPort) {
  const auto rules = wgnet::compileACL({{"any", {"10.1.2.3/16"}, "any", ""},
                                        {"web", {"10.7.0.2"}, "tcp", "80-90"},
                                        {"dns", {"10.7.0.2"}, "", "53"},
                                        {"ping", {"10.7.0.3"}, "icmp", ""}});
  ASSERT_EQ(rules.size(), 4u);
  const auto& any = rules[0];
  const auto& web = rules[1];
  const auto& dns = rules[2];
  const auto& ping = rules[3];
  struct Case {
    const char* what;
    const aclRule& rule;
    wgnet::ipPkt p;
    bool match;
  };
  const Case cases[] = {
      {"prefix covers its network", any, packet("10.1.200.7", 6, 22), true},
      {"outside the prefix", any, packet("10.2.0.1", 6, 22), false},
      {"any takes udp", any, packet("10.1.0.9", 17, 9), true},
      {"any takes an echo request", any, packet("10.1.0.9", 1, 0, 8), true},
      {"any refuses other icmp", any, packet("10.1.0.9", 1, 0, 3), false},
      {"any refuses other protocols", any, packet("10.1.0.9", 47), false},
      {"range low end", web, packet("10.7.0.2", 6, 80), true},
      {"range high end", web, packet("10.7.0.2", 6, 90), true},
      {"above the range", web, packet("10.7.0.2", 6, 91), false},
      {"below the range", web, packet("10.7.0.2", 6, 79), false},
      {"udp to a tcp rule", web, packet("10.7.0.2", 17, 85), false},
      {"ported any takes tcp", dns, packet("10.7.0.2", 6, 53), true},
      {"ported any takes udp", dns, packet("10.7.0.2", 17, 53), true},
      {"ported any refuses pings", dns, packet("10.7.0.2", 1, 0, 8), false},
      {"icmp rule takes an echo request", ping, packet("10.7.0.3", 1, 0, 8), true},
      {"icmp rule refuses an echo reply", ping, packet("10.7.0.3", 1, 0, 0), false},
      {"icmp rule refuses tcp", ping, packet("10.7.0.3", 6, 80), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule.match(c.p), c.match) << c.what;
}

}  // namespace
