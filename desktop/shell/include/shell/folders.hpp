#pragma once
// The folders the window keeps its files in.
#include <filesystem>
#include <string_view>

namespace shell {

// The user's downloads folder ($XDG_DOWNLOAD_DIR from user-dirs.dirs), else
// "Downloads" in the home folder.
std::filesystem::path downloadFolder();
// "quarno/webview" under the user data folder and under the cache folder.
std::filesystem::path webDataFolder();
std::filesystem::path webCacheFolder();

// A file name for `suggested` in `dir` that does not exist yet: its last path
// piece without control characters ("download" when nothing is left), then
// "name (1).ext", "name (2).ext", ... when taken.
std::filesystem::path freeFileName(const std::filesystem::path& dir, std::string_view suggested);

}  // namespace shell
