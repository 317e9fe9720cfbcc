#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/status_emitter.hpp"

namespace agent::core {
namespace {

using namespace std::chrono_literals;

Status status(std::string message, std::string clientID = "") {
  Status s;
  s.State = "connected";
  s.Message = std::move(message);
  s.ClientID = std::move(clientID);
  return s;
}

TEST(StatusEmitter, DeliversInTheOrderStoredAcrossThreads) {
  std::vector<std::int64_t> delivered;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  statusEmitter e([&](const Status& s) {
    // One delivery at a time, whichever thread stored the status.
    if (inside.fetch_add(1) != 0) ++overlaps;
    delivered.push_back(s.TerminalActive);
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The change runs where the status is stored, so the count is the store order.
      for (int i = 0; i < 200; ++i) e.update([](Status& s) { ++s.TerminalActive; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(delivered.size(), 800u);
  for (std::size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(e.last().TerminalActive, 800);
}

// The host's callback runs outside every lock: from inside it a host reads
// the status and stops the agent, whose loop then emits "stopped" on its own
// thread while the callback waits for that loop to end.
TEST(StatusEmitter, TheCallbackMayReadTheStatusAndWaitForAnEmitOfAnotherThread) {
  statusEmitter* self = nullptr;
  std::thread agentLoop;
  std::string seenInside;
  bool loopEnded = false;
  std::vector<std::string> delivered;
  statusEmitter e([&](const Status& s) {
    delivered.push_back(s.Message);
    if (s.Message != "baglandi") return;
    seenInside = self->last().Message;
    std::promise<void> ended;
    auto loop = ended.get_future();
    agentLoop = std::thread([&, ended = std::move(ended)]() mutable {
      self->emit(status("durduruldu"));
      ended.set_value();
    });
    loopEnded = loop.wait_for(2s) == std::future_status::ready;
  });
  self = &e;
  e.emit(status("baglandi"));
  agentLoop.join();
  EXPECT_EQ(seenInside, "baglandi");
  EXPECT_TRUE(loopEnded) << "the other thread's emit waited for the callback";
  EXPECT_EQ(delivered, (std::vector<std::string>{"baglandi", "durduruldu"}));
  EXPECT_EQ(e.last().Message, "durduruldu");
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
