#include "corrupt_backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "atomic_write.hpp"
#include "base/sprintf.hpp"
#include "sys_error.hpp"

namespace config::detail {
namespace {

// True for the first caller with this path.
bool firstNotice(const std::string& path) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  return seen.insert(path).second;
}

// Copies in chunks: the broken file may be of any size and is kept whole.
bool copyToBackup(const std::string& path, const std::string& backup) {
  const int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return false;
  auto copied = writeAtomically(backup, [&](int dst, const std::string& name) -> base::Result<void> {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(src, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(sysError("read", path, errno));
      }
      if (n == 0) return {};
      if (auto r = writeAll(dst, std::string_view(buf, static_cast<std::size_t>(n)), name); !r) return r;
    }
  });
  ::close(src);
  return copied.has_value();
}

}  // namespace

void backupCorrupt(const std::string& path, const base::Error& err) {
  if (!firstNotice(path)) return;
  const std::string backup = path + ".bak";
  const std::string note = copyToBackup(path, backup) ? " (backup: " + backup + ")" : "";
  const std::string line =
      base::sprintf("quarno: WARNING: config file unreadable, using defaults: %s: %v%s\n", path, err, note);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace config::detail
