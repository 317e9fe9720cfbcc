#pragma once
// Who is on the other end of a connected Unix-domain socket, and whether we
// may talk to it: only a process of this user or of root. Anyone can listen
// at a path before the real agent does (or after it ended); their socket is
// refused before a request reveals anything or a reply is believed.
#include "base/error.hpp"

namespace localctl {

// ErrUntrustedPeer with the peer's uid, or the failure of reading it.
base::Result<void> checkPeer(int fd);

}  // namespace localctl
