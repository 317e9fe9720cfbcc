#include "host_args.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/strings.hpp"
#include "net_args.hpp"

namespace {

constexpr FlagInfo kHostFlags[] = {
    {"--server", "URL", "the service: ws://host:port[/...] a plain link,\nwss://host:port[/...] a verified TLS link"},
    {"--local", "URL", "the default local target of tunnels"},
    {"--ca", "FILE", "a PEM file with a further certificate authority for the link"},
    {"--token-file", "FILE", "the token: the file's content without surrounding white space"},
    {"--token", "T",
     "the token on the command line, where every user can read it\n(prefer --token-file or QUARNO_TOKEN)"},
    {"--servers", "HOST:PORT,...", "further seeds of node selection"},
    {"--node-cache", "FILE", "keeps the service's node hints between runs"},
    {"--pinned", "", "dials the server address alone"},
    {"--config", "FILE", "the configuration file, read at start and on SIGHUP"},
    {"--net-key", "FILE",
     "the private-network key (made when missing); without it the user's\nconfiguration folder keeps it"},
    {"--net-share", "NAME=PORT/PROTO@TYPE:ID,...",
     "a share of this device, asked for once the private network is ready\n(repeatable; TYPE user, group or device)"},
    {"--net-access", "TARGET=LOCAL", "an access listener from LOCAL to a share offered to this device\n(repeatable)"},
    {"--net-timings", "N=D,...",
     "the direct paths' timings by name (probeInterval, probeWindow,\nkeepaliveIdle, directTimeout, keepaliveGap, "
     "retryBase, retryMax,\nprobeTTL, verifiedTTL, step, endpointEvery, statusDebounce,\nsendLimit), for tests"},
    {"--net-tun-up", "",
     "switches TUN mode on once the private network is first ready (root)\nand prints the outcome, for tests and "
     "benchmarks"},
    {"--help", "", "prints this text and exits"},
};

const FlagInfo* findFlag(std::string_view name) {
  for (const auto& f : kHostFlags) {
    if (f.name == name) return &f;
  }
  for (const auto& f : updateFlags()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

std::vector<FlagInfo> hostFlags() {
  std::vector<FlagInfo> all(std::begin(kHostFlags), std::end(kHostFlags));
  const auto update = updateFlags();
  all.insert(all.end(), update.begin(), update.end());
  return all;
}

std::string hostUsage() {
  std::string out =
      "usage: QUARNO_TOKEN=T quarno-agent-host --server URL --local URL [flags]\n"
      "       quarno-agent-host --server URL --token-file FILE --local URL [flags]\n"
      "\n"
      "Runs one agent and prints each of its status records as a JSON line. What the\n"
      "flags leave unset comes from the configuration file.\n"
      "\n"
      "flags:\n";
  constexpr std::size_t helpColumn = 30;
  const auto update = updateFlags();
  for (const auto& f : hostFlags()) {
    if (f.name == update.front().name) out += "\nself-update (tests only):\n";
    std::string head = "  " + std::string(f.name);
    if (!f.value.empty()) head += " " + std::string(f.value);
    head.resize(std::max(head.size() + 1, helpColumn), ' ');
    if (head.size() > helpColumn) head = head + "\n" + std::string(helpColumn, ' ');
    out += head;
    for (std::string_view help = f.help;;) {
      const auto nl = help.find('\n');
      out += std::string(help.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos) break;
      help.remove_prefix(nl + 1);
      out += std::string(helpColumn, ' ');
    }
  }
  return out;
}

base::Result<HostArgs> parseHostArgs(std::span<char*> args) {
  HostArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") {
      out.help = true;
      return out;
    }
    const FlagInfo* known = findFlag(flag);
    if (!known) return base::fail(std::string("bilinmeyen secenek: ") + std::string(flag));
    if (known->value.empty()) {
      if (flag == "--pinned") {
        out.pinned = true;
      } else if (flag == "--net-tun-up") {
        out.netTunUp = true;
      } else {
        (void)parseUpdateFlag(flag, {}, out.update);
      }
      continue;
    }
    if (i + 1 >= args.size()) return base::fail(std::string("deger eksik: ") + std::string(flag));
    const std::string value = args[++i];
    if (flag == "--server") {
      std::string_view rest = value;
      if (rest.starts_with("ws://")) {
        out.insecure = true;
        rest.remove_prefix(5);
      } else if (rest.starts_with("wss://")) {
        out.insecure = false;
        rest.remove_prefix(6);
      } else {
        return base::fail("--server ws:// ya da wss:// ile baslamali: " + value);
      }
      rest = rest.substr(0, rest.find('/'));
      if (rest.empty()) return base::fail("--server adresinde host:port yok: " + value);
      out.serverAddr = std::string(rest);
    } else if (flag == "--token") {
      out.token = value;
    } else if (flag == "--token-file") {
      out.tokenFile = value;
    } else if (flag == "--local") {
      out.localURL = value;
    } else if (flag == "--ca") {
      out.caPath = value;
    } else if (flag == "--servers") {
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (auto addr = base::trimSpace(rest.substr(0, comma)); !addr.empty()) out.servers.emplace_back(addr);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (flag == "--node-cache") {
      out.nodeCache = value;
    } else if (flag == "--config") {
      out.configPath = value;
    } else if (flag == "--net-key") {
      out.netKey = value;
    } else if (flag == "--net-share") {
      auto spec = parseNetShare(value);
      if (!spec) return base::fail(std::move(spec.error()));
      out.netShares.push_back(std::move(*spec));
    } else if (flag == "--net-access") {
      auto spec = parseNetAccess(value);
      if (!spec) return base::fail(std::move(spec.error()));
      out.netAccess.push_back(std::move(*spec));
    } else if (flag == "--net-timings") {
      auto list = parseNetTimings(value);
      if (!list) return base::fail(std::move(list.error()));
      out.netTimings = std::move(*list);
    } else if (auto taken = parseUpdateFlag(flag, value, out.update); !taken) {
      return base::fail(std::move(taken.error()));
    }
  }
  if (out.token && out.tokenFile) return base::fail("--token ile --token-file birlikte verilemez");
  return out;
}

namespace {

base::Result<std::string> readTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("token dosyasi okunamadi: " + path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::fail("token dosyasi okunamadi: " + path);
  std::string token(base::trimSpace(content));
  if (token.empty()) return base::fail("token dosyasi bos: " + path);
  return token;
}

}  // namespace

base::Result<HostSettings> resolveSettings(const HostArgs& args, const config::Config& file,
                                           std::optional<std::string> envToken) {
  HostSettings s;
  s.serverAddr = args.serverAddr.value_or(file.ServerAddr);
  s.serverExplicit = args.serverAddr.has_value();
  s.tokenExplicit = args.token || args.tokenFile || (envToken && !envToken->empty());
  s.insecure = args.insecure.value_or(file.Insecure);
  if (args.token) {
    s.token = *args.token;
  } else if (args.tokenFile) {
    auto token = readTokenFile(*args.tokenFile);
    if (!token) return base::fail(std::move(token.error()));
    s.token = std::move(*token);
  } else if (envToken && !envToken->empty()) {
    s.token = std::move(*envToken);
  } else {
    s.token = file.Token;
  }
  s.localURL = args.localURL.value_or(file.LocalURL);
  s.caPath = args.caPath.value_or(file.CACertPath);
  return s;
}
