#pragma once
// The node facts an app-running agent reports in its "hello".
#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace protocol {

// Every member is left out when zero, so a node without quota or runtime
// settings sends only what it knows.
struct DeployNodeInfo {
  std::int64_t MemoryMB = 0;
  std::int64_t CPUs = 0;
  std::int64_t DiskTotalBytes = 0;
  std::int64_t DiskFreeBytes = 0;
  std::string Runtime;
  bool DiskQuota = false;
  bool RequireRuntime = false;
  bool HostedProfile = false;
};
QN_JSON(DeployNodeInfo,
        (MemoryMB, "memory_mb,omitempty"),
        (CPUs, "cpus,omitempty"),
        (DiskTotalBytes, "disk_total_bytes,omitempty"),
        (DiskFreeBytes, "disk_free_bytes,omitempty"),
        (Runtime, "runtime,omitempty"),
        (DiskQuota, "disk_quota,omitempty"),
        (RequireRuntime, "require_runtime,omitempty"),
        (HostedProfile, "hosted_profile,omitempty"))

}  // namespace protocol
