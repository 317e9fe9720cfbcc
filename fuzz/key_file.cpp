// The text of the node's key file.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "fuzz_target.hpp"
#include "key_file_text.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = wgnet::detail::parseKeyFile(text, "wg.key");
  // Trailing line ends and spaces never change the outcome.
  auto padded = wgnet::detail::parseKeyFile(std::string(text) + " \r\n", "wg.key");
  if (key.has_value() != padded.has_value()) std::abort();
  if (!key) {
    if (key.error().text() != "wg anahtar dosyasi bozuk: wg.key") std::abort();
    return;
  }
  if (padded->bytes != key->bytes) std::abort();
  // What is accepted is a key that writes back to a file that reads the same.
  auto again = wgnet::detail::parseKeyFile(base::encodeBase64(key->bytes) + "\n", "wg.key");
  if (!again || again->bytes != key->bytes) std::abort();
}
