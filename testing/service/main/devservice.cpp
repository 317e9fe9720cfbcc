// quarno-devservice: the stand-in service as a program, for local runs and
// for tests that need it as a separate process. Logs go to standard error;
// standard output carries only one JSON line per listener.
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/sprintf.hpp"
#include "devservice_args.hpp"
#include "fixtures/test_ca.hpp"
#include "netmap/dns_zone.hpp"
#include "service/file_listener.hpp"
#include "service/run_token.hpp"
#include "service/screen_listener.hpp"
#include "service/service.hpp"

namespace {

namespace fs = std::filesystem;

base::Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(base::errorf("%s okunamadi", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TlsFiles {
  std::string certPem;
  std::string keyPem;
  std::string caPath;  // set when the CA was made now
};

// DIR/server.crt and DIR/server.key, made with a new test CA when both are missing.
base::Result<TlsFiles> loadTls(const fs::path& dir, const base::Logger& log) {
  const fs::path cert = dir / "server.crt";
  const fs::path key = dir / "server.key";
  TlsFiles files;
  const bool haveCert = fs::exists(cert);
  const bool haveKey = fs::exists(key);
  if (haveCert != haveKey)
    return base::fail(base::errorf("%s icinde server.crt ile server.key birlikte bulunmali", dir.string()));
  if (!haveCert) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(base::errorf("%s olusturulamadi: %s", dir.string(), ec.message()));
    if (auto r = fixtures::writeServerFiles(dir); !r) return base::fail(r.error());
    files.caPath = fs::absolute(dir / "ca.crt").string();
    log.info("test CA ve sunucu sertifikasi olusturuldu", "ca", files.caPath);
  }
  auto certPem = readFile(cert);
  if (!certPem) return base::fail(certPem.error());
  auto keyPem = readFile(key);
  if (!keyPem) return base::fail(keyPem.error());
  files.certPem = std::move(*certPem);
  files.keyPem = std::move(*keyPem);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  base::Logger log;  // standard error
  auto args = devservice::parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    std::cerr << "quarno-devservice: " << args.error().text() << "\n\n" << devservice::kUsage;
    return 2;
  }
  if (args->help) {
    std::cout << devservice::kUsage;
    return 0;
  }

  // Blocked before the I/O thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  service::Options options;
  options.listen = args->listen;
  options.log = log;
  // Nobody awaits messages here but the file listener, whose transfers keep
  // at most a credit window of pieces waiting, and the screen listener, which
  // takes its session's messages as they come; keep memory flat.
  options.inboxLimit = args->filesListen.empty() ? 64 : 4096;
  const bool generatedToken = args->token.empty();
  options.token = generatedToken ? service::newRunToken() : args->token;
  if (options.token.empty()) {
    log.error("rastgele token uretilemedi");
    return 1;
  }
  const std::string token = options.token;
  options.handshake.ack.Tunnels = args->tunnels;
  if (args->net) {
    service::NetScript net;
    if (!args->netPool.empty()) net.pool = args->netPool;
    net.punch = args->netPunch;
    net.stunResponder = args->netPunch;
    net.tun = args->netTun;
    net.alog = args->netTun;
    if (args->netTun) net.dns = protocol::NetDNS{.Resolver = {}, .Zone = std::string(netmap::kDNSZone)};
    options.net = net;
  }
  options.terminalListen = args->terminalListen;
  options.pingEvery = std::chrono::seconds(options.handshake.ack.HeartbeatIntervalS);
  if (!args->filesListen.empty() || !args->screenListen.empty()) {
    // File transfer rides on the screen permission.
    protocol::AgentSettings settings;
    settings.AllowScreen = true;
    options.handshake.ack.Settings = settings;
  }

  std::string caPath;
  if (!args->tlsDir.empty()) {
    auto tls = loadTls(args->tlsDir, log);
    if (!tls) {
      log.error("TLS hazirlanamadi", "hata", tls.error());
      return 1;
    }
    options.tlsCertPem = std::move(tls->certPem);
    options.tlsKeyPem = std::move(tls->keyPem);
    caPath = tls->caPath;
  }

  auto server = service::Server::start(std::move(options));
  if (!server) {
    log.error("sunucu baslatilamadi", "hata", server.error());
    return 1;
  }

  boost::json::object line;
  line["listener"] = "link";
  line["url"] = (*server)->url();
  if (!caPath.empty()) line["ca"] = caPath;
  // Only a token this program made itself is shown: the caller cannot know it otherwise.
  if (generatedToken) line["token"] = token;
  std::cout << boost::json::serialize(line) << std::endl;
  for (const auto& pub : (*server)->publicListeners()) {
    boost::json::object p;
    p["listener"] = "public";
    p["tunnel"] = pub.tunnelID;
    p["name"] = pub.name;
    p["public"] = pub.address;
    p["kind"] = pub.kind;
    std::cout << boost::json::serialize(p) << std::endl;
  }
  if (const auto term = (*server)->terminalAddress(); !term.empty()) {
    boost::json::object t;
    t["listener"] = "terminal";
    t["address"] = term;
    std::cout << boost::json::serialize(t) << std::endl;
  }
  if (const auto port = (*server)->stunPort(); port != 0) {
    boost::json::object st;
    st["listener"] = "stun";
    st["port"] = port;
    std::cout << boost::json::serialize(st) << std::endl;
  }
  for (const auto& b : args->netBridges) {
    auto bound = (*server)->addBridgedPeer(b.name, b.wgPubB64, b.privateIP, b.udpPeer);
    if (!bound) {
      log.error("kopru esi eklenemedi", "ad", b.name, "hata", bound.error());
      return 1;
    }
    boost::json::object br;
    br["listener"] = "bridge";
    br["name"] = b.name;
    br["ip"] = b.privateIP;
    br["udp"] = *bound;
    std::cout << boost::json::serialize(br) << std::endl;
  }
  std::unique_ptr<service::FileListener> files;
  if (!args->filesListen.empty()) {
    auto started = service::FileListener::start(**server, args->filesListen);
    if (!started) {
      log.error("dosya dinleyicisi baslatilamadi", "hata", started.error());
      return 1;
    }
    files = std::move(*started);
    boost::json::object f;
    f["listener"] = "files";
    f["url"] = "http://" + files->address() + "/files/";
    std::cout << boost::json::serialize(f) << std::endl;
  }
  std::unique_ptr<service::ScreenListener> screen;
  if (!args->screenListen.empty()) {
    auto started = service::ScreenListener::start(**server, args->screenListen);
    if (!started) {
      log.error("ekran dinleyicisi baslatilamadi", "hata", started.error());
      return 1;
    }
    screen = std::move(*started);
    std::cout << service::listenerLine("screen", screen->url()) << std::endl;
  }
  log.info("dinleniyor", "url", (*server)->url(), "tunel_sayisi", args->tunnels.size());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  log.info("durduruluyor", "sinyal", sig);
  screen.reset();
  files.reset();
  server->reset();
  return 0;
}
