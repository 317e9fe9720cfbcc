#include "selfexe/own_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.hpp"

namespace selfexe {
namespace {

struct startState {
  std::string path;
  std::string pathErr;
  std::vector<std::string> args;
};

startState readStart() {
  startState s;
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    s.pathErr = base::sprintf("readlink /proc/self/exe: %s", std::strerror(errno));
  } else if (static_cast<std::size_t>(n) >= buf.size()) {
    s.pathErr = "readlink /proc/self/exe: yol cok uzun";
  } else {
    s.path.assign(buf.data(), static_cast<std::size_t>(n));
  }

  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  std::string cmdline;
  char chunk[4096];
  for (;;) {
    const ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    cmdline.append(chunk, static_cast<std::size_t>(r));
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < cmdline.size()) {
    const std::size_t end = cmdline.find('\0', start);
    const std::size_t stop = end == std::string::npos ? cmdline.size() : end;
    s.args.emplace_back(cmdline, start, stop - start);
    start = stop + 1;
  }
  return s;
}

// Read during static initialisation: before main, before any update could
// have moved the file.
const startState atStart = readStart();

}  // namespace

base::Result<std::string> ownPath() {
  if (atStart.path.empty()) return base::fail(atStart.pathErr);
  return atStart.path;
}

const std::vector<std::string>& ownArgs() { return atStart.args; }

}  // namespace selfexe
