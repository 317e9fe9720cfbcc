#include "config/secret_file.hpp"

#include "atomic_write.hpp"

namespace config {

base::Result<void> ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  return detail::writeAtomically(
      path, [data](int fd, const std::string& name) { return detail::writeAll(fd, data, name); }, opts);
}

base::Result<void> WriteSecretFile(const std::string& path, std::string_view data) {
  return ReplaceFile(path, data, {});
}

base::Result<void> WriteSecretFile(const std::string& path, base::ByteView data) {
  return WriteSecretFile(path, base::asText(data));
}

base::Result<void> MakeDirs(const std::string& dir, unsigned mode) { return detail::makeDirs(dir, mode); }

}  // namespace config
