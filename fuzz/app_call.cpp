// Outside bytes as a call line of the window's bridge: decoding and the
// argument check of whatever operation it names may refuse, never crash;
// and the same arguments are checked against every operation.
#include <string_view>

#include "desktop/app_calls.hpp"
#include "fuzz_target.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = desktop::decodeCall(text);
  if (!call) return;
  (void)desktop::checkArgs(call->method, call->args);
  static const auto names = desktop::boundOperations();
  for (const auto& name : names) (void)desktop::checkArgs(name, call->args);
}
