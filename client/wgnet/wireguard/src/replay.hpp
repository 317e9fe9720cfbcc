#pragma once
// The receive counter window of one keypair: a ring of 64-bit words, one
// bit per counter. A counter is accepted once, and only while it is newer
// than the highest seen minus the window; the word being filled never
// shares its ring slot with a word still inside the window.
#include <array>
#include <cstdint>

namespace wireguard {

class ReplayWindow {
 public:
  static constexpr std::size_t kWords = 64;
  static constexpr std::uint64_t kWindow = (kWords - 1) * 64;  // 4032 counters

  // Records `counter` and says whether it was fresh; `limit` and above are never accepted.
  bool accept(std::uint64_t counter, std::uint64_t limit) {
    if (counter >= limit) return false;
    const std::uint64_t word = counter / 64;
    if (counter > last_) {
      const std::uint64_t lastWord = last_ / 64;
      const std::uint64_t fresh = word - lastWord < kWords ? word - lastWord : kWords;
      for (std::uint64_t i = 1; i <= fresh; ++i) ring_[(lastWord + i) % kWords] = 0;
      last_ = counter;
    } else if (last_ - counter >= kWindow) {
      return false;
    }
    auto& bits = ring_[word % kWords];
    const std::uint64_t bit = std::uint64_t{1} << (counter % 64);
    if (bits & bit) return false;
    bits |= bit;
    return true;
  }

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kWords> ring_{};
};

}  // namespace wireguard
