#pragma once
// Running a program to its end and keeping what it printed.
//
// Standard input is /dev/null. Each output stream keeps at most
// `outputLimit` bytes; the rest is read and dropped (and flagged), so a
// chatty program never blocks and never grows our memory.
//
// The run ends when the child has ended and its output is complete. A child
// that ended while something it started still holds the output open gets
// `exitGrace` for the rest of its output. At the end the child's whole
// process group is killed: nothing it started in its group outlives the run.
// A time-out or the end of the context kills the group at once and returns
// without waiting for output that a grandchild may still hold open.
//
// The awaiting coroutine's executor must run one handler at a time (as for
// base::waitDone). Cancelling the awaiting coroutine kills the group too,
// reaps the child and ends with operation_aborted.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "process/command.hpp"

namespace process {

// RunResult::killed when the time-out ended the run.
extern const base::Error errTimedOut;

struct RunOptions {
  std::size_t outputLimit = 64 << 10;  // bytes kept of each stream
  // Standard error into the standard output buffer, in the order written.
  bool mergeStderr = false;
  base::Duration timeout{};  // zero: none
  base::Duration exitGrace = std::chrono::milliseconds(200);
};

struct Output {
  std::string bytes;
  bool truncated = false;  // more came than the limit kept
};

struct RunResult {
  ExitStatus exit;
  Output out;
  Output err;  // empty with mergeStderr
  // Why the group was killed before the child ended on its own: errTimedOut
  // or the context's error.
  std::optional<base::Error> killed;

  // Empty for a child that exited with 0 on its own; otherwise why not.
  std::optional<base::Error> failure() const;
};

// Fails only when the program could not be started (or `ctx` had already ended).
boost::asio::awaitable<base::Result<RunResult>> run(base::Context ctx, Command command, RunOptions options = {});

}  // namespace process
