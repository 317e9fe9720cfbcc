#pragma once
// Three network namespaces for the share benchmark's direct row: a hub for
// the stand-in, and one each for the user's and the owner's agent. Each
// agent's namespace is joined to the hub by a veth of its own and to the
// other agent's by a third veth, the direct path. The hub does not forward,
// so the agents reach each other over that veth alone. Nothing is added to
// the caller's own namespace; deleting the namespaces removes every veth.
//
//   hub:   10.78.0.1/32 on lo (the stand-in), 10.78.1.1/24 to the user, 10.78.2.1/24 to the owner
//   user:  10.78.1.2/24 to the hub, 10.78.3.1/24 to the owner, a route to 10.78.0.1 via the hub
//   owner: 10.78.2.2/24 to the hub, 10.78.3.2/24 to the user, a route to 10.78.0.1 via the hub
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace bench::share {

enum class Place { Hub = 0, User = 1, Owner = 2 };

class ShareNamespaces {
 public:
  static constexpr const char* kStandInAddress = "10.78.0.1";

  // Empty when the namespaces can be made here, else why not.
  static std::string unavailable();
  static base::Result<std::unique_ptr<ShareNamespaces>> create();
  // Deletes the namespaces; whatever runs in them must be stopped first.
  ~ShareNamespaces();
  ShareNamespaces(const ShareNamespaces&) = delete;
  ShareNamespaces& operator=(const ShareNamespaces&) = delete;

  const std::string& name(Place p) const { return names_[static_cast<int>(p)]; }
  // `ip netns exec NS`, for a program started inside.
  std::vector<std::string> exec(Place p) const { return {"/usr/sbin/ip", "netns", "exec", name(p)}; }

  // `fn` on a thread of its own inside the namespace, to its end. Sockets
  // it makes stay in that namespace, and so do threads it starts.
  template <class F>
  std::invoke_result_t<F&> within(Place p, F fn) const {
    std::invoke_result_t<F&> out = base::fail("not run");
    std::thread inside([&] {
      if (auto entered = enter(name(p)); !entered)
        out = base::fail(entered.error());
      else
        out = fn();
    });
    inside.join();
    return out;
  }

 private:
  ShareNamespaces() = default;
  // setns of the calling thread into the named namespace.
  static base::Result<void> enter(const std::string& ns);

  std::string names_[3];
};

// The namespace's UDP datagrams dropped for a full receive buffer so far
// (RcvbufErrors of /proc/net/snmp); -1 when unreadable.
long long udpReceiveDrops(const ShareNamespaces& ns, Place p);

}  // namespace bench::share
