#pragma once
// Rules for file names that come from the service: a name must be one plain
// entry of the transfer folder, never a path. Names of files that already
// exist are only checked; names of new files are cleaned so that they are
// also safe on systems with stricter rules (Windows' device names and
// punctuation), and made unique with a " (n)" before the extension.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace protocol {

// "gecersiz dosya adi": every refusal below; compare with `is`.
extern const base::Error errInvalidFileName;

// One entry name: not empty, "." or "..", valid UTF-8, without "/", "\",
// NUL or a control character (U+0001-U+001F, U+007F, U+0080-U+009F).
base::Result<void> checkPlainName(std::string_view name);

// checkPlainName and at most 800 bytes: names of files that already exist.
base::Result<void> ValidExistingFileName(std::string_view name);

// The name a new file gets: `"*:<>?|` become "_", trailing spaces and dots
// and then leading spaces go, a reserved device base gets a "_" in front,
// and the result is cut to 200 bytes at a UTF-8 boundary, keeping an
// extension of up to 16 bytes.
base::Result<std::string> SanitizeFileName(std::string_view name);

// `base` (the part before the first dot) names a Windows device: CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1-COM9 or LPT1-LPT9, in any case, ignoring
// trailing spaces and dots.
bool reservedWindowsBase(std::string_view base);

// `name` for n <= 0, else "stem (n).ext"; a leading dot starts no extension.
std::string UniqueFileName(std::string_view name, int n);

}  // namespace protocol
