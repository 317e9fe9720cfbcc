#include "key_file_text.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/sprintf.hpp"

namespace wgnet::detail {

base::Result<Key> parseKeyFile(std::string_view text, std::string_view path) {
  const auto end = text.find_last_not_of("\n\r ");
  text = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
  auto raw = base::decodeBase64(text);
  if (!raw || raw->size() != KeyBytes{}.size()) return base::fail(base::sprintf("wg anahtar dosyasi bozuk: %s", path));
  Key k;
  std::copy(raw->begin(), raw->end(), k.bytes.begin());
  return k;
}

}  // namespace wgnet::detail
