#pragma once
// The one way this unit replaces a file: a fresh owner-only temporary file in
// the target's folder, flushed and renamed over the target.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace config::detail {

// Writes the content into `fd`; `name` is the temporary file's path for error texts.
using Filler = std::function<base::Result<void>(int fd, const std::string& name)>;

// Replaces `path` with what `fill` writes, mode 0600, creating missing folders
// 0700. Refuses a folder of another user, and one that others may write unless
// it is ours and sticky. Errors carry the texts "dizin olusturulamadi: %w" and
// "dosya yazilamadi: %w".
base::Result<void> writeAtomically(const std::string& path, const Filler& fill);

// write(2) until everything is written.
base::Result<void> writeAll(int fd, std::string_view data, const std::string& name);

}  // namespace config::detail
