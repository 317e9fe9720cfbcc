#include "update/manifest.hpp"

#include "updatesig/updatesig.hpp"

namespace agent::update {

std::optional<updateFile> pickFile(const std::map<std::string, updateFile>& files, std::string_view platform) {
  const std::string key(platform);
  if (auto it = files.find(key + "+cli"); it != files.end() && !it->second.Name.empty()) return it->second;
  if (auto it = files.find(key); it != files.end() && !it->second.Name.empty()) return it->second;
  return std::nullopt;
}

bool validBinName(std::string_view name) { return updatesig::ValidBinName(name); }

std::string binPath(std::string_view name) { return updatesig::BinPath(name); }

}  // namespace agent::update
