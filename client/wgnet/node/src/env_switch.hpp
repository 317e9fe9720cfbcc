#pragma once
// The environment's off switches: a variable that, trimmed and lower-cased,
// reads "0", "no", "off" or "false" turns its feature off; any other value,
// or none, leaves it on.
namespace wgnet::detail {

bool envSwitchedOff(const char* name);

}  // namespace wgnet::detail
