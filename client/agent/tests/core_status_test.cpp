#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/status_emitter.hpp"

namespace agent::core {
namespace {

Status status(std::string message, std::string clientID = "") {
  Status s;
  s.State = "connected";
  s.Message = std::move(message);
  s.ClientID = std::move(clientID);
  return s;
}

TEST(StatusEmitter, DeliversInTheOrderStoredAcrossThreads) {
  std::vector<std::string> delivered;
  std::mutex mu;
  statusEmitter* self = nullptr;
  std::atomic<int> mismatches{0};
  statusEmitter e([&](const Status& s) {
    // The status delivered must be the one stored last at this moment.
    if (self->last().Message != s.Message) ++mismatches;
    std::lock_guard lock(mu);
    delivered.push_back(s.Message);
  });
  self = &e;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) e.emit(status(std::to_string(t * 1000 + i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(delivered.size(), 800u);
  EXPECT_EQ(delivered.back(), e.last().Message);
}

TEST(StatusEmitter, UpdateCopiesTheLastAndStampsSince) {
  std::vector<Status> seen;
  statusEmitter e([&](const Status& s) { seen.push_back(s); });
  e.emit(status("baglandi", "c1"));
  e.update([](Status& s) { s.TerminalActive = 2; });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].ClientID, "c1");
  EXPECT_EQ(seen[1].TerminalActive, 2);
  EXPECT_FALSE(seen[1].Since.isZero());
  EXPECT_GE(seen[1].Since, seen[0].Since);
}

TEST(StatusEmitter, NestedEmitFromTheCallbackDoesNotDeadlock) {
  statusEmitter* self = nullptr;
  int calls = 0;
  statusEmitter e([&](const Status& s) {
    ++calls;
    if (s.Message == "outer") self->update([](Status& st) { st.Message = "inner"; });
  });
  self = &e;
  e.emit(status("outer"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(e.last().Message, "inner");
}

}  // namespace
}  // namespace agent::core
