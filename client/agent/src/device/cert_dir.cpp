#include "device/cert_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/sprintf.hpp"
#include "config/config.hpp"

namespace agent::device {

base::Result<std::string> deviceCertDirFor(const base::Result<std::string>& configPath, const std::string& tmpDir,
                                           uid_t uid) {
  if (configPath) return (std::filesystem::path(*configPath).parent_path() / "device").string();
  const std::string dir = (tmpDir.empty() ? std::string("/tmp") : tmpDir) + "/quarno-device-" + std::to_string(uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(base::errorf("cihaz dizini olusturulamadi: %s: %s", dir, std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return base::fail(base::errorf("cihaz dizini okunamadi: %s: %s", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return base::fail(base::errorf("cihaz dizini guvenli degil: %s", dir));
  return dir;
}

base::Result<std::string> deviceCertDir() {
  const char* tmp = std::getenv("TMPDIR");
  return deviceCertDirFor(config::Path(), tmp ? tmp : "", ::geteuid());
}

}  // namespace agent::device
