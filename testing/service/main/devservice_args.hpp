#pragma once
// The command line of quarno-devservice:
//   quarno-devservice [--listen ADDR:PORT] [--token T] [--tls-dir DIR] [--tunnel NAME=TARGET]...
//                     [--files-listen ADDR:PORT] [--screen-listen ADDR:PORT] [--terminal-listen ADDR:PORT]
//                     [--net [--net-pool CIDR] [--net-bridge NAME=PUBB64@IP,UDPADDR]... [--net-punch]
//                            [--net-tun]]
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/link.hpp"

namespace devservice {

struct Args {
  std::string listen = "127.0.0.1:0";
  std::string token;  // empty: a random one is made and printed
  std::string tlsDir;
  std::vector<protocol::TunnelSpec> tunnels;
  std::string filesListen;     // empty: no file listener
  std::string screenListen;    // empty: no screen listener
  std::string terminalListen;  // empty: no terminal listener
  bool net = false;            // the private-network coordinator
  std::string netPool;         // empty: the coordinator's default
  struct Bridge {
    std::string name, wgPubB64, privateIP, udpPeer;
  };
  std::vector<Bridge> netBridges;
  bool netPunch = false;  // direct paths: punching and the STUN responder
  bool netTun = false;    // TUN mode: announced, with the access log and the network's DNS zone
  bool help = false;
};

base::Result<Args> parseArgs(const std::vector<std::string>& argv);

extern const char* const kUsage;

}  // namespace devservice
