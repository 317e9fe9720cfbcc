// Decodes outside bytes as a reply of the local control socket, fed in the
// pieces a socket might deliver; a reply that decodes must encode and decode
// again to the same record.
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_target.hpp"
#include "localctl/reply_decoder.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the piece size, so that every split point is reached.
  if (size == 0) return;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  localctl::ReplyDecoder decoder;
  for (std::size_t at = 0; at < in.size(); at += step) {
    auto complete = decoder.feed(in.substr(at, step));
    if (!complete) return;
    if (*complete) break;
  }
  auto reply = decoder.finish();
  if (!reply) return;
  auto enc = base::json::encode(*reply);
  if (!enc) std::abort();
  localctl::Response back;
  if (!base::json::decode(*enc, back) || !(back == *reply)) std::abort();
}
