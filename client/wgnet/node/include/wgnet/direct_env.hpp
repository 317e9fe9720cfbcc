#pragma once
// The environment's switch for direct paths.
namespace wgnet {

// True when QUARNO_NET_DIRECT, trimmed and lower-cased, is "0", "no", "off"
// or "false"; any other value, or none, leaves direct paths allowed.
bool DirectDisabledByEnv();

}  // namespace wgnet
