#pragma once
// Writing files that hold secrets (tokens, keys, certificates), and other
// files that must never be seen half-written.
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

// What ReplaceFile creates, and under which temporary name.
struct ReplaceOptions {
  // The temporary file's name in the target's folder; its last "*" becomes a
  // random part. Empty: "." + the target's name + "." + random + ".tmp".
  std::string_view tempPattern{};
  unsigned fileMode = 0600;
  unsigned dirMode = 0700;  // for missing folders only
};

// WriteSecretFile with the modes and temporary name of `opts`. A failure to
// make a folder reads "dizin olusturulamadi: <cause>", any other failure
// "dosya yazilamadi: <cause>", the cause being the error's `cause()`.
base::Result<void> ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts);

// Creates `dir` and its missing parents with `mode`; existing folders keep
// theirs. Errors read "mkdir <path>: <reason>".
base::Result<void> MakeDirs(const std::string& dir, unsigned mode);

}  // namespace config
