#pragma once
// One tunnel as the local control socket reports it: where it points and
// what went through it.
#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace localctl {

struct TunnelInfo {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Target;
  std::string Protocol;
  std::int64_t Requests = 0;
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  std::int64_t Errors = 0;
  double P50Ms = 0;
  double P95Ms = 0;

  bool operator==(const TunnelInfo&) const = default;
};
QN_JSON(TunnelInfo, (ID, "id"), (Name, "name"), (URL, "url"), (Target, "target"), (Protocol, "protocol"),
        (Requests, "requests"), (BytesIn, "bytes_in"), (BytesOut, "bytes_out"), (Errors, "errors"),
        (P50Ms, "p50_ms"), (P95Ms, "p95_ms"))

}  // namespace localctl
