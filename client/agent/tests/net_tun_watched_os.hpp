#pragma once
// The system's TUN driver with a watcher in front: each step is noted as it
// happens, and the pool's route can be made slow to come and to go, so that a
// test sees what a switch ran and can act while it runs.
#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wgnet/os_net.hpp"

namespace agent::testing {

class watchedOS final : public wgnet::OSNet, public std::enable_shared_from_this<watchedOS> {
 public:
  using Clock = std::chrono::steady_clock;
  // Steps, in the order they are noted.
  static constexpr std::string_view created = "tun created";
  static constexpr std::string_view routed = "route in";                // Configure's commands ran
  static constexpr std::string_view configured = "configure returned";  // after the slowing, when set
  static constexpr std::string_view dnsSet = "dns set up";
  static constexpr std::string_view unrouting = "route undo";
  static constexpr std::string_view unrouted = "route undone";
  static constexpr std::string_view undoingDNS = "dns undo";

  explicit watchedOS(std::shared_ptr<wgnet::OSNet> inner) : inner_(std::move(inner)) {}

  // From now on Configure returns this long after its route is in, and the
  // route's undo waits this long before it takes the route away.
  void slowConfigure(std::chrono::milliseconds d) { configureDelay_ = d; }
  void slowUndo(std::chrono::milliseconds d) { undoDelay_ = d; }

  std::vector<std::string> steps() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& n : notes_) out.push_back(n.step);
    return out;
  }
  // When `step` was noted for the `nth` time (1-based), waiting up to `timeout`.
  std::optional<Clock::time_point> awaitStep(std::string_view step, std::size_t nth = 1,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& n : notes_) {
        if (n.step == step && ++seen == nth) {
          at = n.at;
          return true;
        }
      }
      return false;
    });
    return at;
  }
  bool noted(std::string_view step) const { return awaitStep(step, 1, std::chrono::milliseconds(0)).has_value(); }

  boost::asio::awaitable<void> CleanupStale() override { return inner_->CleanupStale(); }

  boost::asio::awaitable<base::Result<wgnet::UndoFn>> Configure(tun::Device& device, boost::asio::ip::address_v4 self,
                                                                wireguard::Prefix pool, int mtu) override {
    auto undo = co_await inner_->Configure(device, self, pool, mtu);
    if (undo) note(routed);
    co_await pause(configureDelay_.load());
    note(configured);
    if (!undo) co_return undo;
    co_return wgnet::UndoFn([me = shared_from_this(), inner = std::move(*undo)] { return undoRoute(me, inner); });
  }

  base::Result<std::unique_ptr<tun::Device>> CreateTUN(const std::string& name, int mtu) override {
    auto made = inner_->CreateTUN(name, mtu);
    if (made) note(created);
    return made;
  }

  std::string Name() const override { return inner_->Name(); }

  boost::asio::awaitable<wgnet::DNSSetup> SetupDNS(tun::Device& device, boost::asio::ip::address_v4 resolver,
                                                   std::string_view zone) override {
    auto setup = co_await inner_->SetupDNS(device, resolver, zone);
    note(dnsSet);
    if (setup.Undo) {
      setup.Undo = [me = shared_from_this(), inner = std::move(setup.Undo)] { return undoDNS(me, inner); };
    }
    co_return setup;
  }

 private:
  struct noteAt {
    std::string step;
    Clock::time_point at;
  };

  void note(std::string_view step) {
    std::lock_guard lock(mu_);
    notes_.push_back({std::string(step), Clock::now()});
    cv_.notify_all();
  }

  // Waits on the caller's loop, which goes on with everything else meanwhile.
  static boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d <= std::chrono::milliseconds(0)) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  static boost::asio::awaitable<void> undoRoute(std::shared_ptr<watchedOS> me, wgnet::UndoFn inner) {
    me->note(unrouting);
    co_await pause(me->undoDelay_.load());
    co_await inner();
    me->note(unrouted);
  }

  static boost::asio::awaitable<void> undoDNS(std::shared_ptr<watchedOS> me, wgnet::UndoFn inner) {
    me->note(undoingDNS);
    co_await inner();
  }

  const std::shared_ptr<wgnet::OSNet> inner_;
  std::atomic<std::chrono::milliseconds> configureDelay_{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> undoDelay_{std::chrono::milliseconds(0)};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<noteAt> notes_;
};

}  // namespace agent::testing
