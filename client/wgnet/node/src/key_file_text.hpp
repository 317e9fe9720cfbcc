#pragma once
// The key file's text as read, apart from the file handling around it.
#include <string_view>

#include "base/error.hpp"
#include "wgnet/keys.hpp"

namespace wgnet::detail {

// Longer files are not key files; reading stops there.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;

// Only trailing "\n", "\r" and " " are cut; anything else that keeps the
// rest from being base64 of exactly 32 bytes makes the file corrupt
// ("wg anahtar dosyasi bozuk: <path>").
base::Result<Key> parseKeyFile(std::string_view text, std::string_view path);

}  // namespace wgnet::detail
