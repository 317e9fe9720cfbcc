#include "event_queue.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EventQueue, DropsTheOldestWhenFullAndKeepsOrder) {
  shell::EventQueue q(3);
  EXPECT_TRUE(q.push({"a", "1"})) << "the first push asks for a drain";
  EXPECT_FALSE(q.push({"b", "2"}));
  q.push({"c", "3"});
  q.push({"d", "4"});
  q.push({"e", "5"});
  EXPECT_EQ(q.dropped(), 2u);
  auto first = q.take(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "c");
  EXPECT_EQ(first[1].name, "d");
  auto rest = q.take(10);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].payload, "5");
  EXPECT_TRUE(q.push({"f", ""})) << "an emptied queue asks for a drain again";
}

}  // namespace
