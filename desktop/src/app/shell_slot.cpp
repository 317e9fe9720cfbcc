#include "desktop/shell_slot.hpp"

namespace desktop {

ShellSlot::Lease::~Lease() {
  if (slot_ != nullptr) slot_->release();
}

void ShellSlot::attach(Shell* shell) {
  std::lock_guard lock(mu_);
  shell_ = shell;
}

ShellSlot::Lease ShellSlot::lease() {
  std::lock_guard lock(mu_);
  if (shell_ == nullptr) return Lease(nullptr, nullptr);
  ++leases_;
  return Lease(this, shell_);
}

bool ShellSlot::attached() {
  std::lock_guard lock(mu_);
  return shell_ != nullptr;
}

void ShellSlot::detach() {
  std::unique_lock lock(mu_);
  shell_ = nullptr;
  idle_.wait(lock, [this] { return leases_ == 0; });
}

void ShellSlot::release() {
  // Notified under the lock: once detach() sees no lease, App may go at once.
  std::lock_guard lock(mu_);
  if (--leases_ == 0) idle_.notify_all();
}

}  // namespace desktop
