#pragma once
// The managed zsh and bash profiles, written from the embedded copies into a
// per-user folder before a shell starts, and only where they differ.
//
// A base folder is used only when it is a real folder of ours that nobody
// else may write: the last candidate is a predictable name in a shared
// temporary folder, and a shell must never run startup files someone else
// could have put there. Files are replaced through a temporary file and a
// rename, so a starting shell never reads half a profile.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "terminal/assets.hpp"

namespace agent::terminal {

// Candidate base folders, best first: the user configuration folder's
// "quarno", home's ".config/quarno" (unless home is empty or "/"), and
// "quarno-<uid>" in TMPDIR (or /tmp).
std::vector<std::string> profileBase(const std::string& home);

// Writes the zsh profile under `base` and returns its folder (for ZDOTDIR).
base::Result<std::string> ensureZshProfile(const std::string& base);
// Writes the bash rc file under `base` and returns its path.
base::Result<std::string> ensureBashRC(const std::string& base);

// Copies the embedded files below `root` ("zshassets/zdotdir") into `destination`.
base::Result<void> extractAssets(std::string_view root, const std::string& destination);
base::Result<void> extractAssetsFrom(std::span<const embeddedFile> tree, std::string_view root,
                                     const std::string& destination);

// Writes `content` with CR LF turned into LF, unless the file already holds
// exactly that. A new file gets `mode`, an existing one keeps its own.
base::Result<void> writeIfChanged(const std::string& path, std::string_view content, unsigned mode);

}  // namespace agent::terminal
