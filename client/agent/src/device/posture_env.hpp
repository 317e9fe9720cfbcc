#pragma once
// What a posture collection may touch of the computer: commands, files,
// folders and links, each behind a hook so that tests give recorded outputs
// and fake "/proc" and "/sys" trees.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace agent::device {

// What a command printed (standard output and error interleaved, cut at the
// buffer's limit) and why it failed, if it did. The text counts also with an
// error: some readers use the output of a failed run.
struct cmdOutput {
  std::string text;
  std::optional<base::Error> err;

  bool succeeded() const { return !err; }
  bool hasOutput() const { return !text.empty(); }
};

struct postureEnv {
  std::string goos;  // "darwin", "windows", anything else: Linux
  std::function<boost::asio::awaitable<cmdOutput>(base::Context ctx, std::string name, std::vector<std::string> args)>
      run;
  std::function<base::Result<std::string>(const std::string& path)> readFile;
  // Entry names in name order.
  std::function<base::Result<std::vector<std::string>>(const std::string& path)> readDir;
  std::function<base::Result<std::string>(const std::string& path)> evalLinks;
  std::string version;  // the agent's version, "dev" when it has none
  bool isService = false;
};

// The hooks of this computer: commands through the process runner with
// `commandLimit` each, the real file system, and this build's platform.
postureEnv realPostureEnv(std::string version, bool isService, base::Duration commandLimit);

}  // namespace agent::device
