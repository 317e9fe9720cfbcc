#pragma once
// The key file: the standard base64 text of the node's WireGuard private key
// and one line feed, so that the device keeps its identity across
// connections and restarts.
//
// The desktop's agent and a command-line agent may share the file and start
// at the same moment, so the file is never written in place: a complete
// owner-only temporary is linked to the name, and whoever finds the name
// taken reads the key that won. A file that does not hold a key is reported
// and left as it is, never replaced.
#include <string>

#include "base/error.hpp"
#include "wgnet/keys.hpp"

namespace wgnet {

// Reads the key at `path`, or makes one there when the file is missing (its
// folder and missing ancestors 0700, the file 0600). The folder must belong
// to us and be writable by nobody else. A file that is not base64 of 32
// bytes after trailing line feeds, carriage returns and spaces are cut fails
// with "wg anahtar dosyasi bozuk: <path>".
base::Result<Key> LoadOrCreateKey(const std::string& path);

}  // namespace wgnet
