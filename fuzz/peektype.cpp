#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"
#include "protocol/envelope.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto type = protocol::PeekType(text);
  if (type && type->empty()) std::abort();
  // A full decode must agree with the streaming read. (Not the other way round:
  // the record decoder has a lower nesting limit.)
  protocol::Envelope env;
  auto full = base::json::decode(text, env);
  if (full && !env.Type.empty() && (!type || *type != env.Type)) std::abort();
  if (type && full && env.Type != *type) std::abort();
}
