#pragma once
// TCP on the stack: the state one connection shares between the stack thread
// (lwIP's callbacks) and its users (Read, Write, Close from any task).
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "lwip/tcp.h"
#include "netstack/conn.hpp"
#include "stack_impl.hpp"
#include "wait.hpp"

namespace netstack::detail {

// A local port from the dynamic range, drawn at random for every bind so that
// successive connections follow no counter. `tryBind` answers whether the port
// was free.
template <class TryBind>
bool bindRandomPort(TryBind tryBind) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto port = static_cast<std::uint16_t>(49152 + qn_lwip_rand() % (65536 - 49152));
    if (tryBind(port)) return true;
  }
  return false;
}

Endpoint endpointOf(const ip_addr_t& ip, std::uint16_t port);
ip_addr_t lwipAddress(const boost::asio::ip::address_v4& ip);

class TcpState : public Signals, public Tracked, public std::enable_shared_from_this<TcpState> {
 public:
  explicit TcpState(Stack::Impl* impl) : impl(impl) {}

  // Stack thread: take over `pcb` (callbacks on, registered with the stack).
  void attach(tcp_pcb* pcb);
  // Stack thread: callbacks off, the control block back to lwIP (closed
  // gracefully, aborted when that fails or `abort`).
  void release(bool abort);
  void abortForClose() override;

  // Stack thread: tell lwIP what readers took since the last time.
  void acknowledgeRead();

  Stack::Impl* const impl;
  tcp_pcb* pcb = nullptr;  // stack thread only
  bool txShut = false;     // stack thread only

  // Guarded by the Signals lock:
  std::deque<std::vector<std::byte>> rx;
  std::size_t rxFront = 0;  // bytes of rx.front() already read
  std::size_t rxBytes = 0;
  std::size_t toAck = 0;
  bool ackPosted = false;
  bool eof = false;
  bool connected = false;
  bool userClosed = false;
  std::optional<base::Error> err;  // the connection is gone
  std::uint64_t sentCount = 0;     // bumps when lwIP frees send room
  Endpoint local, remote;
  Deadline readDeadline, writeDeadline;

 private:
  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t onSent(void* arg, tcp_pcb* pcb, u16_t len);
  static void onErr(void* arg, err_t err);
};

// A Conn over a TcpState.
std::shared_ptr<Conn> makeTcpConn(std::shared_ptr<Stack::Impl> impl, std::shared_ptr<TcpState> state);

}  // namespace netstack::detail
