#pragma once
// One collection of the computer's posture: the branch of `env.goos` runs
// its commands one after the other and fills the report's template; a fact
// that cannot be told keeps "unknown". Nothing here fails or logs.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/context.hpp"
#include "device/posture_env.hpp"
#include "device/posture_parsers.hpp"
#include "protocol/device.hpp"

namespace agent::device {

boost::asio::awaitable<protocol::PostureReport> collectPosture(base::Context ctx, const postureEnv& env);

// Linux helpers, over the hooks of `env`.
std::string linuxDisk(const postureEnv& env);
// 1: the block device `name` or one below it is encrypted; 0: none is; -1:
// cannot tell (an unreadable folder, or a chain deeper than six).
int cryptChain(const postureEnv& env, const std::string& name, int depth);
boost::asio::awaitable<std::string> linuxFirewall(base::Context ctx, const postureEnv& env);

// Windows helpers.
boost::asio::awaitable<windowsVer> windowsVersion(base::Context ctx, const postureEnv& env);
boost::asio::awaitable<std::string> windowsDisk(base::Context ctx, const postureEnv& env);
boost::asio::awaitable<std::string> windowsFirewall(base::Context ctx, const postureEnv& env);
boost::asio::awaitable<std::string> windowsScreenLock(base::Context ctx, const postureEnv& env);

}  // namespace agent::device
