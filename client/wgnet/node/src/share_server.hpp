#pragma once
// The device's own shares served on the node's user-space stack: one
// listener or UDP socket per share on the share's port, letting in only the
// peers its allow list names and forwarding each connection or flow to the
// same port on 127.0.0.1 of this computer.
//
//   auto server = shareServer::make(ex, log, stack);
//   server->post(ownShares);   // after every map; never waits
//   server->closeAll();        // last
//
// One task applies the lists in turn, always the newest one handed over, so
// the map's read loop never waits on a listener and an older list never
// lands after a newer one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/mailbox.hpp"
#include "netstack/stack.hpp"
#include "protocol/net_map.hpp"

namespace wgnet::detail {

class activeShare;

class shareServer : public std::enable_shared_from_this<shareServer> {
 public:
  // Starts the server's task on `ex`, which runs one handler at a time. A UDP
  // flow ends once both sides were quiet for `flowIdle`.
  static std::shared_ptr<shareServer> make(boost::asio::any_io_executor ex, base::Logger log,
                                           std::shared_ptr<netstack::Stack> stack,
                                           std::chrono::nanoseconds flowIdle = std::chrono::seconds(60));
  ~shareServer();

  // Hands over the list to serve; a list not yet taken is replaced.
  void post(std::vector<protocol::NetShareOut> shares);
  // Makes the served shares equal to `shares`; one call at a time.
  boost::asio::awaitable<void> reconcile(std::vector<protocol::NetShareOut> shares);
  // Stops every share and the task; a share being opened meanwhile is closed
  // as soon as it opens. Never waits.
  void closeAll();

  // The ids of the shares being served, and the connections (both sides of
  // each pipe, the local socket of each UDP flow) one of them carries.
  std::vector<std::string> served() const;
  std::size_t connections(const std::string& id) const;

  shareServer(boost::asio::any_io_executor ex, base::Logger log, std::shared_ptr<netstack::Stack> stack,
              std::chrono::nanoseconds flowIdle);

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<base::Result<std::shared_ptr<activeShare>>> start(const protocol::NetShareOut& share);

  const boost::asio::any_io_executor ex_;
  const base::Logger log_;
  const std::shared_ptr<netstack::Stack> stack_;
  const std::chrono::nanoseconds flowIdle_;
  // Shared with the task, which may still be waiting on it when the server goes.
  const std::shared_ptr<base::Mailbox<std::vector<protocol::NetShareOut>>> lists_ =
      std::make_shared<base::Mailbox<std::vector<protocol::NetShareOut>>>();
  base::CancelableContext life_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<activeShare>> active_;
  bool closed_ = false;
};

}  // namespace wgnet::detail
