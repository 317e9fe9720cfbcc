// System commands of the TUN drivers: a full path and an argument vector, no
// shell, a fixed environment (nothing of the agent's reaches them, and the
// C locale keeps their messages as the tools' authors wrote them).
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/context.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "os_net_cmd.hpp"
#include "process/run.hpp"
#include "tun/linux_tun.hpp"

namespace wgnet {

namespace asio = boost::asio;

asio::awaitable<CmdOutput> execOutput(base::Context ctx, std::string program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  process::RunOptions opts;
  opts.mergeStderr = true;
  auto run = co_await process::run(std::move(ctx), std::move(cmd), opts);
  if (!run) co_return CmdOutput{{}, std::move(run.error())};
  co_return CmdOutput{std::string(base::trimSpace(run->out.bytes)), run->failure()};
}

asio::awaitable<CmdOutput> runCmdCtx(std::chrono::nanoseconds timeout, std::string program,
                                     std::vector<std::string> args, const CmdRunner& runner) {
  auto limited = base::withTimeout(base::Context::background(), timeout);
  CmdOutput out;
  if (runner)
    out = co_await runner(limited.ctx, std::move(program), std::move(args));
  else
    out = co_await execOutput(limited.ctx, std::move(program), std::move(args));
  limited.cancel();
  co_return out;
}

std::string firstLine(const CmdOutput& out) {
  if (out.text.empty()) return out.err ? out.err->text() : std::string();
  return out.text.substr(0, out.text.find('\n'));
}

namespace detail {

asio::awaitable<std::optional<base::Error>> runStep(const CmdRunner& runner, std::string_view failFormat,
                                                    std::string program, std::vector<std::string> args) {
  const auto out = co_await runCmdCtx(kCmdLimit, std::move(program), std::move(args), runner);
  if (!out.err) co_return std::nullopt;
  co_return base::Error(base::sprintf(failFormat, firstLine(out)));
}

namespace {

// A coroutine of its own with its arguments in its frame: the undo may be
// awaited after the function object that started it is gone.
asio::awaitable<void> runIgnoringResult(CmdRunner runner, std::string program, std::vector<std::string> args) {
  (void)co_await runCmdCtx(kCmdLimit, std::move(program), std::move(args), runner);
}

}  // namespace

UndoFn commandUndo(CmdRunner runner, std::string program, std::vector<std::string> args) {
  return [runner = std::move(runner), program = std::move(program), args = std::move(args)] {
    return runIgnoringResult(runner, program, args);
  };
}

base::Result<std::unique_ptr<tun::Device>> createTunDevice(const std::string& name, int mtu, std::string_view rootText,
                                                           std::string_view failFormat) {
  auto dev = tun::createTUN(name, mtu);
  if (dev) return dev;
  // The text alone tells the user what to do; the cause keeps the identity for callers.
  if (dev.error().is(tun::errPermission())) return base::fail(base::Error(std::string(rootText), dev.error()));
  return base::fail(base::errorf(failFormat, dev.error()));
}

}  // namespace detail
}  // namespace wgnet
