// Where posted work runs: on the GTK thread only, including while no loop
// runs yet, when any thread could take the default main context.
#include "gtk_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace shell {
namespace {

using namespace std::chrono_literals;

struct Ran {
  std::atomic<bool> done{false};
  std::thread::id on;
};

// Runs the default context on this thread until `ran` is set or `limit` passes.
bool iterateUntil(const Ran& ran, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ran.done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return ran.done;
}

TEST(GtkThread, WorkFromAnotherThreadWaitsForTheGtkThreadBeforeTheLoopRuns) {
  GtkThread gtk;
  Ran ran;
  std::thread poster([&] {
    gtk.post([&] {
      ran.on = std::this_thread::get_id();
      ran.done = true;
    });
  });
  const auto posterID = poster.get_id();
  poster.join();
  EXPECT_FALSE(ran.done) << "ran on the posting thread, outside the GTK thread";
  ASSERT_TRUE(iterateUntil(ran, 5s)) << "never ran on the GTK thread";
  EXPECT_EQ(ran.on, std::this_thread::get_id());
  EXPECT_NE(ran.on, posterID);
}

TEST(GtkThread, WorkFromTheGtkThreadRunsAtOnceAndNothingRunsAfterTheEnd) {
  GtkThread gtk;
  Ran now;
  gtk.post([&] { now.done = true; });
  EXPECT_TRUE(now.done);

  Ran late;
  gtk.markEnded();
  std::thread([&] { gtk.post([&] { late.done = true; }); }).join();
  gtk.post([&] { late.done = true; });
  EXPECT_FALSE(iterateUntil(late, 200ms));
}

}  // namespace
}  // namespace shell
