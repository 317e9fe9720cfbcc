#pragma once
// The public side of WebSocket tunnels: a visitor's HTTP/1.1 upgrade request
// on a tunnel's public port becomes "ws_open" on the newest link, the agent's
// "ws_accept" is the visitor's answer, and then the raw bytes of the upgraded
// connection go both ways as frames of kind 3 until either side sends
// "ws_close". Everything here lives on the server's I/O thread.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server_impl.hpp"

namespace service::pub {

class WSTunnel;

// Whether a visitor's request asks for a WebSocket upgrade.
bool isWebSocketUpgrade(const VisitorRequest& vr);

// The WebSocket tunnels of one link: messages of the agent about them never
// reach the test's await calls, also those that come after a tunnel ended.
struct WSRoutes {
  std::map<std::uint64_t, std::weak_ptr<WSTunnel>> open;
  std::set<std::uint64_t> retired;
  std::deque<std::uint64_t> retiredOrder;

  bool deliver(const Message& m);
  void linkClosed();
  void forget(std::uint64_t id);
};

// Serves one visitor whose request head (`vr`) asked for the upgrade;
// `preread` holds the bytes that followed the head.
boost::asio::awaitable<void> serveWS(Server::Impl& impl, boost::asio::ip::tcp::socket socket, std::string tunnelID,
                                     VisitorRequest vr, std::string preread);

}  // namespace service::pub
