#pragma once
// The named failures of the local control client.
#include <optional>

#include "base/error.hpp"

namespace localctl {

// "erisim reddedildi": the peer, or the socket's permissions, refused this
// user. Always wrapped; test for it with `is`.
extern const base::Error ErrDenied;

// The process behind a control socket runs as neither this user nor root.
// Such a peer is not asked anything: it could be anyone's listener at a
// well-known path. Wrapped with the peer's uid.
extern const base::Error ErrUntrustedPeer;

// True when an error is present and its text contains "bilinmeyen islem",
// the peer's answer to an operation it does not know.
bool IsUnsupported(const std::optional<base::Error>& err);

// True when a call failed because the socket file is not there (also when
// wrapped): no agent listens at that path.
bool IsMissingSocket(const base::Error& err);

}  // namespace localctl
