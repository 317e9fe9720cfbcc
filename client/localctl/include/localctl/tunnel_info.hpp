#pragma once
// One tunnel as the local control socket reports it: where it points and
// what went through it.
#include "base/json.hpp"
#include "localctl/status_info.hpp"

namespace localctl {

QN_JSON(TunnelInfo, (ID, "id"), (Name, "name"), (URL, "url"), (Target, "target"), (Protocol, "protocol"),
        (Requests, "requests"), (BytesIn, "bytes_in"), (BytesOut, "bytes_out"), (Errors, "errors"), (P50Ms, "p50_ms"),
        (P95Ms, "p95_ms"))

}  // namespace localctl
