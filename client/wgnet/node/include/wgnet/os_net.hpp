#pragma once
// The operating system's side of TUN mode: making the TUN interface, giving
// it the node's address and a route for the network's pool, pointing the
// system's DNS for the network's zone at the virtual resolver, and clearing
// what an earlier run left behind. One driver per platform; every system
// command is awaited, never run on a blocking call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tun/device.hpp"
#include "wireguard/addr.hpp"

namespace wgnet {

// Takes a setting away again; errors are ignored.
using UndoFn = std::function<boost::asio::awaitable<void>()>;

struct DNSSetup {
  bool OK = false;     // DNS for the zone is in place
  std::string Method;  // how, e.g. "resolver-file"
  std::string Note;    // why not, when not OK
  UndoFn Undo;         // empty: nothing to take away
};

class OSNet {
 public:
  virtual ~OSNet() = default;
  // Removes leftovers of an earlier run.
  virtual boost::asio::awaitable<void> CleanupStale() = 0;
  // Addresses the interface and routes the pool to it; the undo takes the
  // route away again.
  virtual boost::asio::awaitable<base::Result<UndoFn>> Configure(tun::Device& device, boost::asio::ip::address_v4 self,
                                                                 wireguard::Prefix pool, int mtu) = 0;
  virtual base::Result<std::unique_ptr<tun::Device>> CreateTUN(const std::string& name, int mtu) = 0;
  // The platform's name, e.g. "linux".
  virtual std::string Name() const = 0;
  virtual boost::asio::awaitable<DNSSetup> SetupDNS(tun::Device& device, boost::asio::ip::address_v4 resolver,
                                                    std::string_view zone) = 0;
};

// How a driver runs a system command: the program's full path and its
// arguments, no shell. Returns the combined standard output and error,
// trimmed, or the run's error (a non-zero exit included) with that output.
struct CmdOutput {
  std::string text;
  std::optional<base::Error> err;
};
using CmdRunner = std::function<boost::asio::awaitable<CmdOutput>(base::Context ctx, std::string program,
                                                                  std::vector<std::string> args)>;

// The system's runner (process::run, output merged, the group killed when
// ctx ends) and the same under a time-out of its own.
boost::asio::awaitable<CmdOutput> execOutput(base::Context ctx, std::string program, std::vector<std::string> args);
boost::asio::awaitable<CmdOutput> runCmdCtx(std::chrono::nanoseconds timeout, std::string program,
                                            std::vector<std::string> args, const CmdRunner& runner = {});
// The output up to its first line feed, or the error's text when there is no output.
std::string firstLine(const CmdOutput& out);

// Drivers. An empty runner means execOutput.
std::shared_ptr<OSNet> linuxOS(CmdRunner runner = {});
// The macOS driver's portable part; `resolverDir` stands for "/etc/resolver".
std::shared_ptr<OSNet> darwinOS(CmdRunner runner = {}, std::string resolverDir = "/etc/resolver");
// This platform's driver.
std::shared_ptr<OSNet> platformOS();

// An interface's address with the prefix length of its mask, as listed.
struct IfaceAddr {
  std::string Iface;
  wireguard::IpAddr Addr;
  int Bits = 0;                    // 0 when the mask is not contiguous
  std::string prefixText() const;  // "10.99.3.7/16"
};
struct PoolConflict {
  std::string Iface;
  std::string Prefix;  // the address with its prefix length, as listed
};

// Addresses of the interfaces that are up.
base::Result<std::vector<IfaceAddr>> LocalIfaceAddrs();
// Interface networks that overlap the pool, or whose address it contains;
// loopback, IPv6 and the TUN interface itself never conflict.
std::vector<PoolConflict> CheckPoolConflict(const wireguard::Prefix& pool, const std::vector<IfaceAddr>& addrs,
                                            std::string_view tunName);
base::Error PoolConflictError(const wireguard::Prefix& pool, const std::vector<PoolConflict>& conflicts);

}  // namespace wgnet
