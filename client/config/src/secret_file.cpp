#include "config/secret_file.hpp"

#include "atomic_write.hpp"

namespace config {

base::Result<void> WriteSecretFile(const std::string& path, std::string_view data) {
  return detail::writeAtomically(path, [data](int fd, const std::string& name) {
    return detail::writeAll(fd, data, name);
  });
}

base::Result<void> WriteSecretFile(const std::string& path, base::ByteView data) {
  return WriteSecretFile(path, base::asText(data));
}

}  // namespace config
