// The posture task's timeline with a recording sender and a scripted
// collection: the first report, ticks that send only what changed or aged,
// signed reports at every tick, forced reports and their merging, and sends
// that failed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "device/posture_task.hpp"
#include "io_test_util.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::device {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct recordingSink final : session::fileSink {
  std::vector<std::string> sent;
  int failNext = 0;
  asio::awaitable<base::Result<void>> sendBinary(base::Context, base::Bytes) override { co_return base::fail("x"); }
  asio::awaitable<base::Result<void>> sendEncoded(base::Context, std::string encoded, std::string_view) override {
    if (failNext > 0) {
      --failNext;
      co_return base::fail("baglanti kapali");
    }
    sent.push_back(std::move(encoded));
    co_return base::Result<void>{};
  }
};

// The facts each collection reports, and how long it takes.
struct script {
  std::string screenLock = "yes";
  base::Duration collectTime{};
  int collections = 0;
};

asio::awaitable<cmdOutput> fakeRun(std::shared_ptr<script> s, std::string name) {
  if (name == "gsettings") {
    ++s->collections;
    if (s->collectTime.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, s->collectTime);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return cmdOutput{s->screenLock == "yes" ? "true" : "false", std::nullopt};
  }
  co_return cmdOutput{"", base::Error("no")};
}

struct fixture {
  asio::io_context io;
  std::shared_ptr<recordingSink> sink = std::make_shared<recordingSink>();
  std::shared_ptr<base::Mailbox<bool>> kick = std::make_shared<base::Mailbox<bool>>();
  std::shared_ptr<script> facts = std::make_shared<script>();

  postureTask task(base::Duration every, base::Duration resend) {
    postureTask t;
    t.sender = sink;
    t.kick = kick;
    t.env.goos = "linux";
    t.env.run = [s = facts](base::Context, std::string name, std::vector<std::string>) { return fakeRun(s, name); };
    t.env.readFile = [](const std::string&) -> base::Result<std::string> { return base::fail("no"); };
    t.env.readDir = [](const std::string&) -> base::Result<std::vector<std::string>> { return base::fail("no"); };
    t.env.evalLinks = [](const std::string& p) -> base::Result<std::string> { return p; };
    t.every = every;
    t.resend = resend;
    return t;
  }

  // Runs the task for `d`, calling `at` after each of its steps' offsets.
  void runFor(postureTask t, base::Duration d, std::vector<std::pair<base::Duration, std::function<void()>>> at = {}) {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), d);
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    for (auto& [when, fn] : at) {
      timers.push_back(std::make_unique<asio::steady_timer>(io, when));
      timers.back()->async_wait([fn](auto ec) {
        if (!ec) fn();
      });
    }
    iotest::runToEnd(io, runPosture(ctx, std::move(t)));
    for (auto& timer : timers) timer->cancel();
    io.restart();
    io.run();
  }
};

TEST(PostureTask, TicksSendOnlyChangesOrAgedReports) {
  fixture f;
  // Ticks at 40 ms; the facts change once, at 100 ms.
  f.runFor(f.task(40ms, 1h), 230ms, {{100ms, [&] { f.facts->screenLock = "no"; }}});
  ASSERT_EQ(f.sink->sent.size(), 2u) << "the first report and the changed one";
  EXPECT_NE(f.sink->sent[0].find(R"("screen_lock":"yes")"), std::string::npos);
  EXPECT_NE(f.sink->sent[1].find(R"("screen_lock":"no")"), std::string::npos);
  EXPECT_TRUE(f.sink->sent[0].starts_with(R"({"type":"posture_report","os_name":"linux")")) << f.sink->sent[0];
  EXPECT_GE(f.facts->collections, 5) << "every tick collects";

  fixture aged;
  aged.runFor(aged.task(40ms, 90ms), 230ms);
  EXPECT_GE(aged.sink->sent.size(), 2u) << "an unchanged report goes out once it is old enough";
  EXPECT_LE(aged.sink->sent.size(), 3u);
}

TEST(PostureTask, AFailedSendIsNotRemembered) {
  fixture f;
  f.sink->failNext = 1;
  f.runFor(f.task(40ms, 1h), 110ms);
  EXPECT_EQ(f.sink->sent.size(), 1u) << "the next tick sends what did not go out";
}

TEST(PostureTask, KicksForceASendAndMergeWhileOneIsPending) {
  fixture f;
  f.facts->collectTime = 60ms;
  // The first collection runs 0-60 ms; two kicks arrive during it.
  f.runFor(f.task(1h, 1h), 300ms, {{10ms, [&] { f.kick->put(true); }}, {20ms, [&] { f.kick->put(true); }}});
  EXPECT_EQ(f.sink->sent.size(), 2u) << "the first report and one forced report";
  EXPECT_EQ(f.facts->collections, 2);
}

}  // namespace
}  // namespace agent::device
