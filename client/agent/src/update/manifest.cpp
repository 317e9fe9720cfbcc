#include "update/manifest.hpp"

namespace agent::update {

std::optional<updateFile> pickFile(const std::map<std::string, updateFile>& files, std::string_view platform) {
  const std::string key(platform);
  if (auto it = files.find(key + "+cli"); it != files.end() && !it->second.Name.empty()) return it->second;
  if (auto it = files.find(key); it != files.end() && !it->second.Name.empty()) return it->second;
  return std::nullopt;
}

bool validBinName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string binPath(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "/bin/";
  for (unsigned char c : name) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace agent::update
