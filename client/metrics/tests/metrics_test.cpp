#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/json.hpp"

TEST(Metrics, DefaultIsChosenOnceAndSamplesAreFresh) {
  EXPECT_EQ(&metrics::Default(), &metrics::Default());
  auto a = metrics::Collect();
  auto b = metrics::Collect();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->CPUPercent, 0);
  EXPECT_EQ(a->MemoryPercent, 0);
  EXPECT_EQ(a->DiskPercent, 0);
  EXPECT_FALSE(metrics::Default().MeasuresPercentages()) << "the zeros here are not readings";
}

TEST(Metrics, HeapFiguresFollowTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#endif
  // 64 MiB held live must show up in both figures.
  std::vector<std::unique_ptr<char[]>> hold;
  for (int i = 0; i < 64; ++i) {
    hold.emplace_back(new char[1 << 20]);
    hold.back()[0] = 1;
  }
  auto m = metrics::Collect();
  EXPECT_GE(m->MemoryUsedMB, 64u);
  EXPECT_GE(m->MemoryTotalMB, m->MemoryUsedMB);
}

TEST(Metrics, EncodingKeepsPercentagesAndOmitsZeroFigures) {
  protocol::Metrics small;
  EXPECT_EQ(*base::json::encode(small), R"({"cpu_percent":0,"memory_percent":0})");
  protocol::Metrics full{12.5, 0, 3, 8, 0};
  EXPECT_EQ(*base::json::encode(full),
            R"({"cpu_percent":12.5,"memory_percent":0,"memory_used_mb":3,"memory_total_mb":8})");
  protocol::Metrics disk{0, 0, 0, 0, 0.25};
  EXPECT_EQ(*base::json::encode(disk), R"({"cpu_percent":0,"memory_percent":0,"disk_percent":0.25})");
}
