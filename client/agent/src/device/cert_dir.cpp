#include "device/cert_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.hpp"
#include "config/private_dir.hpp"

namespace agent::device {

base::Result<std::string> deviceCertDirFor(const base::Result<std::string>& configPath, const std::string& tmpDir,
                                           uid_t uid) {
  if (configPath) return (std::filesystem::path(*configPath).parent_path() / "device").string();
  return config::PrivateTempDir("quarno-device-", tmpDir, uid);
}

base::Result<std::string> deviceCertDir() {
  const char* tmp = std::getenv("TMPDIR");
  return deviceCertDirFor(config::Path(), tmp ? tmp : "", ::geteuid());
}

}  // namespace agent::device
