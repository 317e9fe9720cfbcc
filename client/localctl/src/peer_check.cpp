#include "peer_check.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.hpp"
#include "localctl/errors.hpp"

namespace localctl {

base::Result<void> checkPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::fail(base::errorf("getsockopt SO_PEERCRED: %s", std::strerror(errno)));
  }
  // The effective uid is the one the socket's permissions were checked against.
  if (cred.uid != 0 && cred.uid != ::geteuid()) {
    return base::fail(base::errorf("%w: uid %d", ErrUntrustedPeer, static_cast<long>(cred.uid)));
  }
  return {};
}

}  // namespace localctl
