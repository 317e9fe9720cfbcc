#include "terminal/start_shell.hpp"

#include <iterator>
#include <utility>

namespace agent::terminal {

base::Result<process::Child> startShell(const boost::asio::any_io_executor& ex, launchSpec spec,
                                        const std::string& slavePath) {
  process::Command cmd;
  cmd.program = std::move(spec.path);
  if (!spec.args.empty()) {
    cmd.argv0 = std::move(spec.args.front());
    cmd.args.assign(std::make_move_iterator(spec.args.begin() + 1), std::make_move_iterator(spec.args.end()));
  }
  cmd.env = std::move(spec.env);
  cmd.workDir = std::move(spec.dir);
  process::StartOptions how;
  how.terminal = slavePath;
  return process::start(ex, cmd, how);
}

}  // namespace agent::terminal
