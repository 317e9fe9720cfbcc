#include "stdio_args.hpp"

#include <charconv>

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
    } else if (a == "--euid") {
      auto v = value();
      if (!v) return base::fail(v.error());
      int uid = -1;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
      if (ec != std::errc() || end != v->data() + v->size() || uid < 0)
        return base::fail(base::sprintf("gecersiz --euid: %q", *v));
      out.euid = uid;
    } else if (a == "--discard-events") {
      out.discardEvents = true;
    } else if (a == "--keep-open") {
      out.keepOpen = true;
    } else if (a == "--net-preparing-ms") {
      auto v = value();
      if (!v) return base::fail(v.error());
      long ms = -1;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
      if (ec != std::errc() || end != v->data() + v->size() || ms < 0)
        return base::fail(base::sprintf("gecersiz --net-preparing-ms: %q", *v));
      out.netPreparing = std::chrono::milliseconds(ms);
    } else {
      out.rest.push_back(a);
    }
  }
  return out;
}
