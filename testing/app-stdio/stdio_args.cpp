#include "stdio_args.hpp"

#include <charconv>
#include <cstdint>

#include "base/sprintf.hpp"

base::Result<StdioArgs> parseStdioArgs(const std::vector<std::string>& args) {
  StdioArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> base::Result<std::string> {
      if (i + 1 >= args.size()) return base::fail(base::sprintf("%s bir deger ister", a));
      return args[++i];
    };
    if (a == "--user-ctl" || a == "--system-ctl") {
      auto v = value();
      if (!v) return base::fail(v.error());
      (a == "--user-ctl" ? out.userCtl : out.systemCtl) = *v;
    } else if (a == "--euid" || a == "--service-every-ms" || a == "--key-in-use-ms" || a == "--net-preparing-ms" ||
               a == "--net-tun-ready-ms") {
      auto v = value();
      if (!v) return base::fail(v.error());
      long n = -1;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || end != v->data() + v->size() || n < 0 || (a == "--euid" && n > INT32_MAX))
        return base::fail(base::sprintf("gecersiz %s: %q", a, *v));
      if (a == "--euid")
        out.euid = static_cast<int>(n);
      else if (a == "--service-every-ms")
        out.serviceEvery = std::chrono::milliseconds(n);
      else if (a == "--net-preparing-ms")
        out.netPreparing = std::chrono::milliseconds(n);
      else if (a == "--net-tun-ready-ms")
        out.netTunReady = std::chrono::milliseconds(n);
      else
        out.keyInUse = std::chrono::milliseconds(n);
    } else if (a == "--discard-events") {
      out.discardEvents = true;
    } else if (a == "--keep-open") {
      out.keepOpen = true;
    } else {
      out.rest.push_back(a);
    }
  }
  return out;
}
