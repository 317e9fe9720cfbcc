#include "shell/folders.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace shell {

std::filesystem::path downloadFolder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && dir[0] == '/') return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::filesystem::path webDataFolder() { return std::filesystem::path(g_get_user_data_dir()) / "quarno" / "webview"; }

std::filesystem::path webCacheFolder() { return std::filesystem::path(g_get_user_cache_dir()) / "quarno" / "webview"; }

std::filesystem::path freeFileName(const std::filesystem::path& dir, std::string_view suggested) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  if (name.empty() || name == "." || name == "..") name = "download";
  if (name.size() > 200) name.resize(200);
  const std::filesystem::path base(name);
  const std::string stem = base.stem().string(), ext = base.extension().string();
  std::filesystem::path candidate = dir / name;
  for (int i = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate)) && i < 10000; ++i)
    candidate = dir / fmt::format("{} ({}){}", stem, i, ext);
  return candidate;
}

}  // namespace shell
