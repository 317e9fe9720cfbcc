#include "net_tun_up.hpp"

void NetTunUp::onEvent(std::string_view line) {
  if (!line.starts_with("quarno net hazir: ")) return;
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
}

void NetTunUp::start(base::Context ctx, std::function<void()> up) {
  thread_ = std::thread([this, ctx, up = std::move(up)] {
    {
      auto wake = ctx.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ready_ || ctx.done(); });
      if (!ready_) return;
    }
    up();
  });
}

void NetTunUp::join() {
  if (thread_.joinable()) thread_.join();
}
