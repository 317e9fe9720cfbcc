// Our side of the interop tests: a device on a kernel TUN device with a UDP
// bind, run inside a network namespace (`ip netns exec`). It applies the
// configuration file at start and again on SIGHUP, prints its status as one
// JSON line on SIGUSR1, and closes the device on SIGTERM.
//
//   wg_peer --tun wgq0 --mtu 1420 --addr 10.9.0.1/24 --port 51820 --config FILE
//           [--rekey-after-ms N] [--rekey-timeout-ms N] [--debug 1]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tun/linux_tun.hpp"
#include "wireguard/device.hpp"
#include "wireguard/udp_bind.hpp"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

std::string status(const wireguard::Device& dev) {
  std::string out = "{\"peers\":[";
  bool first = true;
  for (const auto& p : dev.Peers()) {
    if (!first) out += ",";
    first = false;
    out += "{\"public_key\":" + quote(p.publicKey) +
           ",\"last_handshake\":" + std::to_string(p.lastHandshake.isZero() ? 0 : p.lastHandshake.unixSeconds()) +
           ",\"rx\":" + std::to_string(p.rxBytes) + ",\"tx\":" + std::to_string(p.txBytes) +
           ",\"endpoint\":" + quote(p.endpoint) + "}";
  }
  const auto d = dev.Drops();
  out += "],\"drops\":{\"bad_source\":" + std::to_string(d.badSource) +
         ",\"auth_failed\":" + std::to_string(d.authFailed) + ",\"replayed\":" + std::to_string(d.replayed) +
         ",\"handshakes\":" + std::to_string(d.handshakes) + ",\"cookies_sent\":" + std::to_string(d.cookiesSent) +
         "}}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need : {"--tun", "--mtu", "--addr", "--port", "--config"}) {
    if (!args.contains(need)) {
      std::fprintf(stderr, "wg_peer: %s missing\n", need);
      return 2;
    }
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGHUP, SIGUSR1, SIGTERM, SIGINT}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const int mtu = std::atoi(args["--mtu"].c_str());
  auto tun = tun::createTUN(args["--tun"], mtu);
  if (!tun) {
    std::fprintf(stderr, "wg_peer: %s\n", tun.error().text().c_str());
    return 1;
  }
  const std::string name = (*tun)->Name().value_or(args["--tun"]);
  const std::string ipCmd = "ip addr add " + args["--addr"] + " dev " + name + " && ip link set " + name + " up";
  if (std::system(ipCmd.c_str()) != 0) return 1;

  wireguard::DeviceOptions opt;
  if (args.contains("--rekey-after-ms"))
    opt.timings.rekeyAfterTime = std::chrono::milliseconds(std::atoi(args["--rekey-after-ms"].c_str()));
  if (args.contains("--rekey-timeout-ms"))
    opt.timings.rekeyTimeout = std::chrono::milliseconds(std::atoi(args["--rekey-timeout-ms"].c_str()));
  auto bind =
      std::make_shared<wireguard::udpBind>("0.0.0.0", static_cast<std::uint16_t>(std::atoi(args["--port"].c_str())));
  base::LoggerOptions logOpt;
  logOpt.level = std::make_shared<base::LevelVar>(args.contains("--debug") ? base::Level::Debug : base::Level::Info);
  wireguard::Device dev(std::shared_ptr<tun::Device>(std::move(*tun)), bind, base::Logger(logOpt), opt);
  if (auto set = dev.IpcSet(readFile(args["--config"])); !set) {
    std::fprintf(stderr, "wg_peer: %s\n", set.error().text().c_str());
    return 1;
  }
  if (auto up = dev.Up(); !up) {
    std::fprintf(stderr, "wg_peer: %s\n", up.error().text().c_str());
    return 1;
  }
  line("{\"ready\":true,\"port\":" + std::to_string(bind->Port()) + "}");
  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig == SIGHUP) {
      auto set = dev.IpcSet(readFile(args["--config"]));
      line(set ? "{\"set\":\"ok\"}" : "{\"set\":\"error\",\"error\":" + quote(set.error().text()) + "}");
    } else if (sig == SIGUSR1) {
      line(status(dev));
    } else {
      dev.Close();
      return 0;
    }
  }
}
