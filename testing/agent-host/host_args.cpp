#include "host_args.hpp"

#include <string_view>

base::Result<HostArgs> parseHostArgs(std::span<char*> args) {
  HostArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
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
    } else if (flag == "--local") {
      out.localURL = value;
    } else if (flag == "--ca") {
      out.caPath = value;
    } else {
      return base::fail(std::string("bilinmeyen secenek: ") + std::string(flag));
    }
  }
  return out;
}

HostSettings resolveSettings(const HostArgs& args, const config::Config& file) {
  HostSettings s;
  s.serverAddr = args.serverAddr.value_or(file.ServerAddr);
  s.insecure = args.insecure.value_or(file.Insecure);
  s.token = args.token.value_or(file.Token);
  s.localURL = args.localURL.value_or(file.LocalURL);
  s.caPath = args.caPath.value_or(file.CACertPath);
  return s;
}
