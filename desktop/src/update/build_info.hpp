#pragma once
// What a desktop executable is built as: its version text and the public keys
// its updates must be signed with. Each executable links one small unit that
// defines these (the library's own definitions are the release values and
// give way to an executable's), so that builds of different versions or with
// the tests' key are links of the same objects. Nothing at run time replaces
// either.
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// The desktop's version text: the release value of desktopVersion.
inline constexpr std::string_view kVersion = "0.4.7";

// "dev" marks a development build: it makes no update checks and never
// reports an update.
std::string_view desktopVersion();

// Ed25519 public keys (standard base64), any one of which may have signed
// the update manifest.
std::vector<std::string> desktopUpdateKeys();

}  // namespace desktop
