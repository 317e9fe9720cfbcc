#include "devservice_args.hpp"

#include "base/sprintf.hpp"

namespace devservice {

const char* const kUsage =
    "usage: quarno-devservice [--listen ADDR:PORT] [--token T] [--tls-dir DIR] [--tunnel NAME=TARGET]...\n"
    "                         [--files-listen ADDR:PORT] [--screen-listen ADDR:PORT] [--terminal-listen ADDR:PORT]\n"
    "                         [--net [--net-pool CIDR] [--net-bridge NAME=PUBB64@IP,UDPADDR]... [--net-punch]\n"
    "                                [--net-tun]]\n"
    "\n"
    "A stand-in for the hosted service: serves the agent link on ws://ADDR:PORT/_tunnel/v1/connect\n"
    "(wss:// with --tls-dir) and prints one JSON line per listener on standard output.\n"
    "\n"
    "  --listen ADDR:PORT   where to listen (default 127.0.0.1:0, a free loopback port)\n"
    "  --token T            the bearer token agents must present (default: a random token,\n"
    "                       printed in the listener line)\n"
    "  --tls-dir DIR        serve TLS with DIR/server.crt and DIR/server.key; when both are\n"
    "                       missing, a test CA and a certificate for localhost and 127.0.0.1\n"
    "                       are made there, and the CA's path is printed (DIR/ca.crt)\n"
    "  --tunnel NAME=TARGET a tunnel of the hello_ack (id NAME, host name NAME.localhost,\n"
    "                       local target TARGET); may be repeated\n"
    "  --files-listen ADDR:PORT\n"
    "                       a loopback HTTP port that moves files through the newest agent:\n"
    "                       PUT /files/NAME uploads (curl -T), GET /files/NAME downloads\n"
    "                       (curl -O), GET /files/ lists the agent's transfer folder\n"
    "  --screen-listen ADDR:PORT\n"
    "                       a loopback HTTP port that shows the newest agent's screen: open\n"
    "                       http://ADDR:PORT/ in a browser; GET /frame.png is the current\n"
    "                       picture (?mode=mjpeg|screen2&display=N&fps=&quality=&max_width=\n"
    "                       &layer=N), GET /info the session, POST /close ends it\n"
    "  --terminal-listen ADDR:PORT\n"
    "                       a raw TCP port where each connection is a terminal (the default\n"
    "                       shell) of the newest agent: socat -,raw,echo=0 TCP:ADDR:PORT\n"
    "  --net                the private-network coordinator: agents register nodes, get\n"
    "                       addresses and network maps, and relay WireGuard packets\n"
    "  --net-pool CIDR      the addresses handed out (default 100.64.0.0/24)\n"
    "  --net-bridge NAME=PUBB64@IP,UDPADDR\n"
    "                       a peer outside the links (wireguard-go, say) with WireGuard key\n"
    "                       PUBB64 and private address IP, whose packets are datagrams to and\n"
    "                       from UDPADDR; the bridge's own UDP address is printed; may be\n"
    "                       repeated\n"
    "  --net-punch          allow direct paths between nodes: answer STUN binding requests\n"
    "                       on a UDP port of the listen address (printed, and announced to\n"
    "                       the nodes) and broker their punch requests\n"
    "  --net-tun            let nodes switch to TUN mode (a system network interface): tell\n"
    "                       them the pool, ask for access-log reports, and give the network's\n"
    "                       DNS zone in the maps; the pool's first address is kept for the\n"
    "                       nodes' DNS\n";

base::Result<Args> parseArgs(const std::vector<std::string>& argv) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string flag = argv[i];
    std::string value;
    bool inlineValue = false;
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inlineValue = true;
    }
    if (flag == "-h" || flag == "--help") {
      args.help = true;
      continue;
    }
    if (flag == "--net" && !inlineValue) {
      args.net = true;
      continue;
    }
    if (flag == "--net-punch" && !inlineValue) {
      args.netPunch = true;
      continue;
    }
    if (flag == "--net-tun" && !inlineValue) {
      args.netTun = true;
      continue;
    }
    if (flag != "--listen" && flag != "--token" && flag != "--tls-dir" && flag != "--tunnel" &&
        flag != "--files-listen" && flag != "--screen-listen" && flag != "--terminal-listen" && flag != "--net-pool" &&
        flag != "--net-bridge")
      return base::fail(base::errorf("bilinmeyen secenek: %s", flag));
    if (!inlineValue) {
      if (i + 1 >= argv.size()) return base::fail(base::errorf("%s bir deger ister", flag));
      value = argv[++i];
    }
    if (flag == "--listen") {
      args.listen = value;
    } else if (flag == "--token") {
      if (value.empty()) return base::fail("--token bos olamaz");
      args.token = value;
    } else if (flag == "--files-listen") {
      args.filesListen = value;
    } else if (flag == "--screen-listen") {
      if (value.empty()) return base::fail("--screen-listen bos olamaz");
      args.screenListen = value;
    } else if (flag == "--terminal-listen") {
      if (value.empty()) return base::fail("--terminal-listen bos olamaz");
      args.terminalListen = value;
    } else if (flag == "--tls-dir") {
      args.tlsDir = value;
    } else if (flag == "--net-pool") {
      if (value.empty()) return base::fail("--net-pool bos olamaz");
      args.netPool = value;
    } else if (flag == "--net-bridge") {
      // The key's Base64 may end in '=', so the name ends at the first one.
      const auto eq = value.find('=');
      const auto at = value.find('@', eq == std::string::npos ? 0 : eq);
      const auto comma = value.find(',', at == std::string::npos ? 0 : at);
      if (eq == std::string::npos || at == std::string::npos || comma == std::string::npos || eq == 0 || at == eq + 1 ||
          comma == at + 1 || comma + 1 == value.size())
        return base::fail(base::errorf("--net-bridge AD=ANAHTAR@IP,UDPADRES biciminde olmali: %q", value));
      args.netBridges.push_back({value.substr(0, eq), value.substr(eq + 1, at - eq - 1),
                                 value.substr(at + 1, comma - at - 1), value.substr(comma + 1)});
    } else {
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
        return base::fail(base::errorf("--tunnel AD=HEDEF biciminde olmali: %q", value));
      protocol::TunnelSpec t;
      t.ID = value.substr(0, eq);
      t.Hostnames = {t.ID + ".localhost"};
      t.Target = value.substr(eq + 1);
      args.tunnels.push_back(std::move(t));
    }
  }
  if (!args.net && (!args.netPool.empty() || !args.netBridges.empty() || args.netPunch || args.netTun))
    return base::fail("--net-pool, --net-bridge, --net-punch ve --net-tun --net ile kullanilir");
  return args;
}

}  // namespace devservice
