#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"
#include "protocol/envelope.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto type = protocol::PeekType(text);
  if (type && type->empty()) std::abort();
  // A full decode must agree with the streaming read on every valid message.
  protocol::Envelope env;
  auto full = base::json::decode(text, env);
  if (type && full && env.Type != *type) std::abort();
}
