#pragma once
// The JSON forms of the share records (share_info.hpp).
#include "base/json.hpp"
#include "localctl/share_info.hpp"

namespace localctl {

QN_JSON(Grantee, (Type, "type"), (ID, "id"))
QN_JSON(ShareSpec, (Name, "name,omitempty"), (Port, "port"), (Proto, "proto,omitempty"), (To, "to"),
        (ExpiresSec, "expires_sec,omitempty"), (Persist, "persist,omitempty"))
QN_JSON(ShareInfo, (ID, "id"), (Name, "name"), (Port, "port"), (Proto, "proto"), (To, "to,omitempty"),
        (Allow, "allow,omitempty"), (ExpiresUnix, "expires_unix,omitempty"), (Persistent, "persistent,omitempty"),
        (Path, "path,omitempty"))

}  // namespace localctl
