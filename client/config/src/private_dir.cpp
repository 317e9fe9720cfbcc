#include "config/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.hpp"
#include "config/secret_file.hpp"

namespace config {

base::Result<std::string> EnsurePrivateDir(const std::string& dir, uid_t uid) {
  if (auto made = MakeDirs(dir, 0700); !made) return base::fail(std::move(made.error()));
  // Checked and narrowed through one descriptor, so a link swapped in after
  // the check is never the folder we change.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return base::fail("klasor bize ait gercek bir klasor degil: " + dir);
    return base::fail(base::errorf("klasor okunamadi: %s: %s", dir, std::strerror(errno)));
  }
  struct stat st {};
  base::Result<std::string> out = dir;
  if (::fstat(fd, &st) != 0) {
    out = base::fail(base::errorf("klasor okunamadi: %s: %s", dir, std::strerror(errno)));
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    out = base::fail("klasor bize ait gercek bir klasor degil: " + dir);
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    out = base::fail(base::errorf("klasor izni daraltilamadi: %s: %s", dir, std::strerror(errno)));
  }
  ::close(fd);
  return out;
}

base::Result<std::string> PrivateTempDir(const std::string& prefix, const std::string& tmpDir, uid_t uid) {
  return EnsurePrivateDir((tmpDir.empty() ? std::string("/tmp") : tmpDir) + "/" + prefix + std::to_string(uid), uid);
}

}  // namespace config
