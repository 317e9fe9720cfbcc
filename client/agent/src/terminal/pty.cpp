#include "terminal/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent::terminal {

base::Result<ptyPair> openPty() {
  const int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return base::fail(std::strerror(errno));
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    const int err = errno;
    ::close(master);
    return base::fail(std::strerror(err));
  }
  return ptyPair{master, name};
}

base::Result<void> resizePty(int master, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return base::fail(std::strerror(errno));
  return {};
}

}  // namespace agent::terminal
