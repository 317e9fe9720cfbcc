#pragma once
// Runs a function when the scope ends, like Go's defer:
//   auto closeLater = base::ScopeExit([&] { conn.close(); });
//   ...
//   closeLater.dismiss();  // keep the connection after all
#include <type_traits>
#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  ScopeExit(ScopeExit&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(other.fn_)), active_(std::exchange(other.active_, false)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

  // A deferred function must not throw: it may run while an exception unwinds.
  ~ScopeExit() noexcept {
    if (active_) fn_();
  }

  void dismiss() noexcept { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

template <class F>
[[nodiscard]] ScopeExit<std::decay_t<F>> defer(F&& fn) {
  return ScopeExit<std::decay_t<F>>(std::forward<F>(fn));
}

}  // namespace base
