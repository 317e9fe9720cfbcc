#pragma once
// The per-user folders the product keeps private files in (device keys,
// hand-over files), in the configuration tree or, without one, in a shared
// temporary folder where anyone could have made the name first.
#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace config {

// Makes sure `dir` is a private folder of `uid`: created 0700 with its missing
// parents, then opened without following a link. A real folder owned by `uid`
// whose mode lets others in is narrowed to 0700; a link, a file or a folder of
// someone else is refused ("klasor bize ait gercek bir klasor degil: " and the
// path). Returns `dir`.
base::Result<std::string> EnsurePrivateDir(const std::string& dir, uid_t uid);

// EnsurePrivateDir of `prefix` + uid in `tmpDir` ("/tmp" when empty): the
// fallback when there is no configuration folder. The uid in the name keeps
// users of one machine apart; the owner check keeps them from lending a folder.
base::Result<std::string> PrivateTempDir(const std::string& prefix, const std::string& tmpDir, uid_t uid);

}  // namespace config
