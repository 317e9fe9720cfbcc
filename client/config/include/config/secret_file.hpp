#pragma once
// Writing files that hold secrets (tokens, keys, certificates).
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace config {

// Replaces the file at `path` with `data`, owner-only (0600). Missing parent
// folders are created 0700; existing ones keep their mode. The file's folder
// must belong to us (or root) and be writable by nobody else, unless it is
// ours and sticky ("dosya yazilamadi: dizin baskalarinca yazilabilir: " and
// the folder). The content goes to a fresh temporary file in the same folder,
// is flushed to disk and then renamed over the target, so a reader sees the
// old file or the new one, never a mix, and a failed write leaves the old
// file as it was. A symbolic link at the target is replaced, never followed.
base::Result<void> WriteSecretFile(const std::string& path, std::string_view data);
base::Result<void> WriteSecretFile(const std::string& path, base::ByteView data);

}  // namespace config
