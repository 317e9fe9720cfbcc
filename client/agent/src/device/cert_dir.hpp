#pragma once
// Where the device key and certificate live: the folder "device" beside the
// user configuration file. Without a configuration folder, a folder of our
// own in the temporary folder, used only when it is provably ours: a fixed
// name in a shared folder can be made in advance by anyone.
#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace agent::device {

// The device folder of this user.
base::Result<std::string> deviceCertDir();

// The folder for a configuration file at `configPath` (or, when that failed,
// "quarno-device-<uid>" under `tmpDir`, or under "/tmp" when that is empty).
// The fallback is created 0700 when missing and refused unless it is a real
// folder (no symbolic link) owned by `uid` with no access for group or others.
base::Result<std::string> deviceCertDirFor(const base::Result<std::string>& configPath, const std::string& tmpDir,
                                           uid_t uid);

}  // namespace agent::device
