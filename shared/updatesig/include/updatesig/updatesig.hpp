#pragma once
// Signed update manifests and the order of version texts.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace updatesig {

extern const base::Error errNoKey;          // "guncelleme imza anahtari yapilandirilmamis"
extern const base::Error errBadSignature;   // "imza dosyasi gecersiz"
extern const base::Error errNotVerified;    // "imza dogrulanamadi"

// Checks a detached Ed25519 signature (the base64 text of `signatureFile`) over
// the exact manifest bytes. Without a key list the built-in keys are used; a
// list that is given, even empty, replaces them.
base::Result<void> Verify(base::ByteView manifest, base::ByteView signatureFile,
                          const std::optional<std::vector<std::string>>& keys = std::nullopt);

// The text shown to the user for a failed Verify.
std::string Describe(const base::Error& err);

// True when version `a` is strictly newer than `b` (major.minor.patch, numbers).
bool Newer(std::string_view a, std::string_view b);

// The product's update-signing keys this build carries.
std::span<const std::string> BuiltinKeys();

// Splits a comma separated key list, dropping blanks (how the build passes its keys).
std::vector<std::string> ParseKeyList(std::string_view list);

// An update file's name as the manifests may give it: not empty, without
// "/", "\" or "..".
bool ValidBinName(std::string_view name);

// "/bin/" and the name with every byte outside the unreserved set percent-encoded.
std::string BinPath(std::string_view name);

}  // namespace updatesig
