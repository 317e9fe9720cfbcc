#pragma once
// The one way this unit replaces a file: a fresh owner-only temporary file in
// the target's folder, flushed and renamed over the target.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/secret_file.hpp"

namespace config::detail {

// Writes the content into `fd`; `name` is the temporary file's path for error texts.
using Filler = std::function<base::Result<void>(int fd, const std::string& name)>;

// Replaces `path` with what `fill` writes, with the modes and temporary name of
// `opts` (by default 0600 in folders made 0700). Refuses a folder of another
// user, and one that others may write unless it is ours and sticky. Errors
// carry the texts "dizin olusturulamadi: %w" and "dosya yazilamadi: %w".
base::Result<void> writeAtomically(const std::string& path, const Filler& fill, const ReplaceOptions& opts = {});

// Creates `dir` and its missing ancestors with `mode`; existing folders are
// left as they are.
base::Result<void> makeDirs(const std::filesystem::path& dir, unsigned mode);

// write(2) until everything is written.
base::Result<void> writeAll(int fd, std::string_view data, const std::string& name);

}  // namespace config::detail
