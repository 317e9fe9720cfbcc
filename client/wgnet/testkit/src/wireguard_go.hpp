#pragma once
// wireguard-go as the test kits start it: interface "wg0" inside a named
// network namespace, in a private mount namespace with a tmpfs on /run so
// that two daemons never share a control socket. The wg and ip tools reach
// it through nsenter into both namespaces of the daemon.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"

namespace wgtest::detail {

// Starts the daemon and waits (up to 5 s) until its control socket answers.
base::Result<fixtures::ChildProcess> startWireguardGo(const std::string& ns, const std::filesystem::path& logPath);
// The prefix that runs a command line in the daemon's network and mount namespaces.
std::string inDaemon(pid_t pid);
// `s` in single quotes for /bin/sh (the texts here never hold a quote).
std::string shellQuote(const std::string& s);

}  // namespace wgtest::detail
