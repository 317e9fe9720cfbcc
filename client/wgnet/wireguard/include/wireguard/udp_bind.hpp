#pragma once
// A bind over one operating-system UDP socket, for tests and benchmarks: the
// product's device travels over the service's relay instead. The socket's
// address and port are given when the bind is made, because the device's
// configuration text carries no listen port.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "wireguard/bind.hpp"

namespace wireguard {

class udpBind final : public Bind {
 public:
  // `port` 0 lets the system choose; Port() tells which once open.
  udpBind(std::string address, std::uint16_t port);
  ~udpBind() override;

  base::Result<OpenedBind> Open(std::uint16_t port) override;
  base::Result<void> Close() override;
  base::Result<void> SetMark(std::uint32_t mark) override;
  std::size_t BatchSize() override;
  base::Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view text) override;
  base::Result<void> Send(std::span<const std::span<const std::byte>> bufs, const Endpoint& ep) override;

  std::uint16_t Port() const;

 private:
  struct Socket;
  std::string address_;
  std::uint16_t wantPort_;
  mutable std::mutex mu_;
  std::shared_ptr<Socket> sock_;  // guarded by mu_; empty while closed
};

}  // namespace wireguard
