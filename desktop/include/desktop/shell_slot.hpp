#pragma once
// Where App keeps the shell it lives in, so that the shell can go while App's
// threads (agent callbacks, loops, notifications, the page's calls, the
// second-launch listener) still run.
//
// Every use of the shell goes through a Lease, taken for the length of one
// call (or a short run of calls). detach() clears the slot and then waits for
// every lease taken before it to end; from its return on, no thread of App
// holds the shell, and its owner may destroy it.
//
// A lease never waits on detach(), and detach() must not be called by a
// thread that holds a lease (it would wait for itself).
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "desktop/shell.hpp"

namespace desktop {

class ShellSlot {
 public:
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept : slot_(other.slot_), shell_(other.shell_) {
      other.slot_ = nullptr;
      other.shell_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Null when no shell was attached.
    Shell* get() const { return shell_; }
    Shell* operator->() const { return shell_; }
    explicit operator bool() const { return shell_ != nullptr; }

   private:
    friend class ShellSlot;
    Lease(ShellSlot* slot, Shell* shell) : slot_(slot), shell_(shell) {}
    ShellSlot* slot_;  // null when this lease holds nothing
    Shell* shell_;
  };

  void attach(Shell* shell);
  // The attached shell, held until the lease goes; empty when none is.
  Lease lease();
  bool attached();
  // Clears the slot and waits until no lease on the old shell remains.
  void detach();

 private:
  void release();

  std::mutex mu_;
  std::condition_variable idle_;
  Shell* shell_ = nullptr;
  std::size_t leases_ = 0;
};

}  // namespace desktop
