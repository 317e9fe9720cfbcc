#pragma once
// STUN servers for the direct socket's tests: a plain UDP socket on
// 127.0.0.1 that counts binding requests and answers each with whatever
// datagrams the test crafts for it; and the socket that queries them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "direct_conn.hpp"
#include "stun/stun.hpp"
#include "wireguard/addr.hpp"

namespace wgnet::testing {

class stunResponder {
 public:
  // The datagrams to send back for the `n`th request (from 1) with `id`.
  using Answer = std::function<std::vector<base::Bytes>(const stun::TxID& id, int n)>;

  explicit stunResponder(Answer answer);
  ~stunResponder();
  stunResponder(const stunResponder&) = delete;
  stunResponder& operator=(const stunResponder&) = delete;

  wireguard::AddrPort addr() const;
  std::string hostPort() const;  // "127.0.0.1:PORT"
  int requests() const { return requests_.load(); }

 private:
  void serve();

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A started direct socket whose path manager knows no peer, so every
// datagram that is not STUN is dropped. Null (and a test failure) when it
// cannot open.
std::shared_ptr<detail::directConn> openStarted();

// One attribute: type, length, value and padding to a multiple of 4.
base::Bytes stunAttr(std::uint16_t type, const base::Bytes& value);
// MAPPED-ADDRESS's value for `to`.
base::Bytes mappedValue(const wireguard::AddrPort& to);
// The whole XOR-MAPPED-ADDRESS attribute for `to`, masked for the query `id`.
base::Bytes xorMappedAttr(const wireguard::AddrPort& to, const stun::TxID& id);
// A binding success response to `id` carrying `attrs`; the length field says
// `length` when given, else the attributes' true length.
base::Bytes bindingResponse(const stun::TxID& id, const std::vector<base::Bytes>& attrs,
                            std::optional<std::uint16_t> length = std::nullopt);

}  // namespace wgnet::testing
