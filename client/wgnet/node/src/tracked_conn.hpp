#pragma once
// A connection dialed through the node. The node keeps it in its dialed set
// until it is closed or dropped, so that a map in which its share is gone
// can close it.
#include <memory>
#include <string>

#include "netstack/conn.hpp"
#include "wgnet/node.hpp"

namespace wgnet {

struct Node::trackedConn final : netstack::Conn {
  trackedConn(std::shared_ptr<netstack::Conn> conn, std::weak_ptr<Node> node, std::string ip, int port,
              std::string proto)
      : conn_(std::move(conn)), node_(std::move(node)), ip(std::move(ip)), port(port), proto(std::move(proto)) {}
  ~trackedConn() override { forget(); }

  boost::asio::awaitable<base::Result<std::size_t>> Read(std::span<std::byte> buf) override { return conn_->Read(buf); }
  boost::asio::awaitable<base::Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    return conn_->Write(buf);
  }
  boost::asio::awaitable<base::Result<void>> Close() override {
    forget();
    return conn_->Close();
  }
  boost::asio::awaitable<base::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  void SetDeadline(netstack::TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(netstack::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(netstack::TimePoint t) override { conn_->SetWriteDeadline(t); }
  netstack::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  netstack::Endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }

  // Whether a share of the map still names this connection's address.
  bool servedBy(const protocol::NetShareIn& share) const {
    return share.OwnerIP == ip && share.Port == port && share.Proto == proto;
  }

 private:
  void forget() {
    if (auto n = node_.lock()) n->forgetDialed(this);
  }

  const std::shared_ptr<netstack::Conn> conn_;
  const std::weak_ptr<Node> node_;

 public:
  const std::string ip;  // host of the dialed address, as given
  const int port;        // 0 when the address's port is not a decimal number
  const std::string proto;
};

}  // namespace wgnet
