#include "protocol/message_type.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "protocol/validation.hpp"

TEST(MessageTypes, CompleteListWithDirections) {
  const auto all = protocol::AllMessageTypes();
  EXPECT_EQ(all.size(), 76u);
  std::set<std::string_view> names;
  int in = 0, out = 0, both = 0;
  for (const auto& t : all) {
    EXPECT_TRUE(names.insert(t.type).second) << t.type;
    for (char c : t.type) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << t.type;
    if (t.direction != protocol::Direction::Out) ++in;
    if (t.direction != protocol::Direction::In) ++out;
    if (t.direction == protocol::Direction::Both) ++both;
  }
  EXPECT_EQ(in, 42);
  EXPECT_EQ(out, 41);
  EXPECT_EQ(both, 7);
  EXPECT_TRUE(names.contains("screen2_layers"));
  EXPECT_TRUE(names.contains("udp_agent_stats"));
}

TEST(ValidationTables, CronNamePattern) {
  for (const std::string& ok : std::vector<std::string>{"a", "0", "backup", "db-dump-1", std::string(30, 'x')}) {
    EXPECT_TRUE(protocol::MatchesCronNamePattern(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "A", "a_b", std::string(31, 'x'), "a\nb", "a b"}) {
    EXPECT_FALSE(protocol::MatchesCronNamePattern(bad)) << bad;
  }
}

TEST(ValidationTables, ContainerUserPattern) {
  for (const std::string& ok : std::vector<std::string>{"root", "_svc", "1000", "1000:1000", "app:staff", "www-data:33", std::string(32, 'a')}) {
    EXPECT_TRUE(protocol::MatchesContainerUserPattern(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "Root", "1a", "a:", ":a", "12345678901", "a:b:c", "a;rm -rf", std::string(33, 'a'),
                          "root\n"}) {
    EXPECT_FALSE(protocol::MatchesContainerUserPattern(bad)) << bad;
  }
}

TEST(ValidationTables, ReservedDeviceNames) {
  const auto& names = protocol::ReservedDeviceNames();
  EXPECT_EQ(names.size(), 6u);
  for (auto n : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) EXPECT_TRUE(names.contains(n)) << n;
  EXPECT_FALSE(names.contains("con"));
  EXPECT_FALSE(names.contains("COM1"));
}
