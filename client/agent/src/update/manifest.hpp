#pragma once
// The signed manifest of agent releases and the choice of this build's file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace agent::update {

struct updateFile {
  std::string Name;       // file name under "/bin/"
  std::string SHA256;     // lower-case hex, compared byte for byte
  std::int64_t Size = 0;  // not used: the download has its own limit
};
QN_JSON(updateFile, (Name, "name"), (SHA256, "sha256"), (Size, "size"))

struct updateManifest {
  std::string Version;
  std::map<std::string, updateFile> Files;
};
QN_JSON(updateManifest, (Version, "version"), (Files, "files"))

// The command-line build's entry ("<platform>+cli") when it has a name,
// else the platform's own; none when neither has one.
std::optional<updateFile> pickFile(const std::map<std::string, updateFile>& files, std::string_view platform);

// A file name the service may name: not empty, no "/", "\" or "..".
bool validBinName(std::string_view name);

// "/bin/" and the name with every byte outside the unreserved set percent-encoded.
std::string binPath(std::string_view name);

}  // namespace agent::update
