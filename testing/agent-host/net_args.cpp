#include "net_args.hpp"

#include <charconv>

namespace {

base::Error badShare(std::string_view text) {
  return base::Error("--net-share AD=PORT/PROTO@TUR:KIMLIK[,TUR:KIMLIK] olmali: " + std::string(text));
}

}  // namespace

base::Result<agent::NetShareSpec> parseNetShare(std::string_view text) {
  const auto eq = text.find('=');
  const auto at = text.find('@', eq == std::string_view::npos ? 0 : eq);
  if (eq == std::string_view::npos || at == std::string_view::npos) return base::fail(badShare(text));
  agent::NetShareSpec spec;
  spec.Name = std::string(text.substr(0, eq));
  std::string_view portProto = text.substr(eq + 1, at - eq - 1);
  const auto slash = portProto.find('/');
  const std::string_view port = portProto.substr(0, slash);
  if (slash != std::string_view::npos) spec.Proto = std::string(portProto.substr(slash + 1));
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), spec.Port);
  if (ec != std::errc() || end != port.data() + port.size()) return base::fail(badShare(text));
  for (std::string_view rest = text.substr(at + 1); !rest.empty();) {
    const auto comma = rest.find(',');
    const auto one = rest.substr(0, comma);
    const auto colon = one.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == one.size()) return base::fail(badShare(text));
    spec.To.push_back({std::string(one.substr(0, colon)), std::string(one.substr(colon + 1))});
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (spec.To.empty()) return base::fail(badShare(text));
  return spec;
}

base::Result<agent::NetAccessSpec> parseNetAccess(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return base::fail("--net-access HEDEF=YEREL_ADRES olmali: " + std::string(text));
  }
  return agent::NetAccessSpec{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

base::Result<TimingList> parseNetTimings(std::string_view text) {
  return parseTimingList("--net-timings", text, [](std::string_view name) {
    wgnet::DirectTimings probe;
    return wgnet::DirectTimingByName(probe, name) != nullptr;
  });
}

void applyNetTimings(const TimingList& list, wgnet::DirectTimings& timings) {
  for (const auto& [name, d] : list) *wgnet::DirectTimingByName(timings, name) = d;
}
