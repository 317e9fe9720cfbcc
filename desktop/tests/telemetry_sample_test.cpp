#include "app/telemetry_sample.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TelemetrySample, PercentagesTheSourceDoesNotMeasureAreLeftOutMeasuredZerosStay) {
  struct Case {
    const char* name;
    protocol::Metrics sample;
    bool measured;
    const char* want;
  };
  for (const Case& c : {
           Case{"not measured", {0, 0, 12, 40, 0}, false, R"({"memory_used_mb":12,"memory_total_mb":40})"},
           Case{"measured zeros", {0, 0, 12, 40, 0}, true,
                R"({"cpu_percent":0,"memory_percent":0,"memory_used_mb":12,"memory_total_mb":40,"disk_percent":0})"},
           Case{"measured", {12.5, 61, 0, 0, 88}, true, R"({"cpu_percent":12.5,"memory_percent":61,"disk_percent":88})"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*base::json::encode(desktop::telemetrySample(c.sample, c.measured)), c.want);
  }
}

}  // namespace
