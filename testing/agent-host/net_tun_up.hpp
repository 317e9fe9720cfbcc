#pragma once
// --net-tun-up: TUN mode switched on once the private network is first
// ready. The switch blocks its caller and refuses the agent's own loop
// thread, where network events are delivered, so it runs on a thread of
// its own; the agent's wish then carries TUN mode over to later links.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/context.hpp"

class NetTunUp {
 public:
  NetTunUp() = default;
  ~NetTunUp() { join(); }
  NetTunUp(const NetTunUp&) = delete;
  NetTunUp& operator=(const NetTunUp&) = delete;

  // Each network event; the first "quarno net hazir: " lets the switch go.
  void onEvent(std::string_view line);
  // `up` on a thread of its own once the network is ready; never when `ctx` ends first.
  void start(base::Context ctx, std::function<void()> up);
  void join();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::thread thread_;
};
