#pragma once
// In-place replacement of an executable file, so that the install path holds
// a runnable file at every moment:
//
//   1. the new content is staged in a fresh file in the target's folder
//      (created there, written, fsynced, given `mode`); with `sha256` set the
//      staged bytes must have that digest, or nothing else happens;
//   2. the current target is hard-linked to the keep-old path (when one is
//      given; an earlier file there is removed first);
//   3. the staged file is renamed over the target, and the folder fsynced.
//
// Where the folder's file system has no hard links, step 2 moves the target
// to the keep-old path instead, and a failed step 3 moves it back; when that
// move back fails too, the error carries both failures (`rollback`).
// The staged file never outlives a failure.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace selfexe {

// The file operations the swap makes, replaceable by tests that need one to
// fail. Each returns 0 or sets errno and returns -1, like the system calls.
struct FileOps {
  std::function<int(const char* from, const char* to)> link;
  std::function<int(const char* from, const char* to)> rename;
};
const FileOps& systemFileOps();

// The step of a swap that failed.
enum class SwapStep {
  Stage,    // the new content could not be staged (or its digest differs)
  KeepOld,  // the current file could not be kept at the keep-old path
  Install,  // the new file could not be put at the target path
};

struct ReplaceError {
  SwapStep step = SwapStep::Stage;
  base::Error err;
  // Set when the target had been moved away and could not be put back.
  std::optional<base::Error> rollback;
};
template <class T>
using ReplaceResult = std::expected<T, ReplaceError>;

// Reads up to buf.size() bytes; 0 at the end.
using Reader = std::function<base::Result<std::size_t>(std::span<std::uint8_t> buf)>;
// Reads a descriptor from its current position.
Reader fdReader(int fd);

struct ReplaceOptions {
  std::string target{};
  std::string keepOld{};                // empty: the previous file is not kept
  std::optional<std::string> sha256{};  // lower-case hex digest the content must have
  mode_t mode = 0755;
  const FileOps* ops = nullptr;  // none: the system calls
};

ReplaceResult<void> replaceFile(const Reader& content, const ReplaceOptions& options);

// Steps 2 and 3 alone: puts the file `replacement` (in the target's folder)
// at `target`, keeping the current target at `keepOld`.
ReplaceResult<void> swapInto(const std::string& replacement, const std::string& target, const std::string& keepOld,
                             const FileOps* ops = nullptr);

}  // namespace selfexe
