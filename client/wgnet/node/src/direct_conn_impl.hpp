#pragma once
// The direct socket's state, shared by its socket, STUN and candidate code.
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/mailbox.hpp"
#include "direct_conn.hpp"
#include "path_mgr.hpp"
#include "stun/stun.hpp"

namespace wgnet::detail {

struct directConn::impl {
  base::Logger log;
  bool allowLoopback = false;
  int family = AF_INET6;
  std::uint16_t port = 0;

  // Held shared by every use of the descriptors and exclusively by Close when
  // it closes them, so a send never reaches a reused descriptor number.
  mutable std::shared_mutex fdMu;
  int fd = -1;
  int wake = -1;  // an eventfd: readable once Close has begun
  std::atomic<bool> closed{false};

  std::shared_ptr<pathMgr> pm;
  Deliver deliver;
  std::thread reader;

  using Waiter = base::Mailbox<wireguard::AddrPort>;
  std::mutex mu;  // guards waiters
  std::map<stun::TxID, std::shared_ptr<Waiter>> waiters;

  // Runs on the reader thread until Close.
  void readLoop(directConn& self);
  void handleSTUN(base::ByteView datagram);
  void endWaiters();
};

}  // namespace wgnet::detail
