#pragma once
// Running one posture command: resolved in the system folders, with the C
// locale, empty standard input, standard output and error interleaved into
// one buffer of 65,536 bytes (more is read and dropped, so the command never
// sees a failed write), and its whole process group killed at the limit.
// At the limit the run returns without waiting for the end of the output: a
// grandchild that keeps the pipe open must not hold the posture task.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "device/posture_env.hpp"

namespace agent::device {

inline constexpr std::size_t kPostureOutputLimit = 65536;

boost::asio::awaitable<cmdOutput> runPostureCmd(base::Context ctx, base::Duration limit, std::string name,
                                                std::vector<std::string> args);

// The path that starts `name` on `platform` ("windows" or any other).
std::string postureBin(std::string_view name, std::string_view platform, std::string_view systemRoot,
                       const std::function<bool(const std::string&)>& exists);

// True when `path`, following links, names an existing regular file.
bool fileExists(const std::string& path);

// The environment of posture commands: `env` without its LC_ALL and LANG
// entries, then "LC_ALL=C" and "LANG=C". Removing rather than appending
// matters: with duplicates, getenv returns the first entry.
std::vector<std::string> postureCommandEnv(const std::vector<std::string>& env);

}  // namespace agent::device
