#pragma once
// The agent's self-update: the periodic and pushed checks of the signed
// manifest, the download beside the executable, the swap, and the trial of
// a new version (confirmed by its first handshake, rolled back when it keeps
// failing) with the restart into whichever version stays.
//
// One updater per Agent. The checks run as coroutines on Run's executor
// (file writes, digests and fsync on base's worker pool); a forced check
// (checkNow) runs on an io_context of its own on the caller's thread. At most
// one check runs at a time. Lifetimes: every task holds the updater.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/update_testing.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "link/tls.hpp"
#include "session/update_port.hpp"
#include "update/manifest.hpp"
#include "update/side_files.hpp"

namespace selfexe {
struct FileOps;
}

namespace agent::update {

// Wraps every failure to fetch or check the manifest's signature.
extern const base::Error errUpdateSignature;  // "guncelleme imzasi"

// The largest manifest or signature read, and the largest download.
inline constexpr std::size_t maxManifestBytes = 1 << 20;
inline constexpr std::uint64_t maxDownloadBytes = 200ull << 20;

struct fetchedManifest {
  std::string version;
  std::map<std::string, updateFile> files;
};

struct downloaded {
  std::string path;
  std::string sha256;  // lower-case hex
};

class updater : public std::enable_shared_from_this<updater> {
 public:
  explicit updater(session::updatePort port);

  void setTestHooks(UpdateTestHooks hooks);

  // The updater task of Run.
  boost::asio::awaitable<void> runUpdater(base::Context ctx);
  // One check; `reason` is logged.
  boost::asio::awaitable<void> maybeUpdate(base::Context ctx, std::string reason);
  // A forced check on the caller's thread; the message is printed unless `quiet`.
  base::Result<std::string> checkNow(base::Context ctx, bool quiet);

  // Once per Run, before its first connection; a watch task, when armed, runs on `ex`.
  void startUpdateWatch(const base::Context& ctx, const boost::asio::any_io_executor& ex);
  // After every valid "hello_ack".
  void confirmUpdate();

  // Pieces of a check, open to tests.
  boost::asio::awaitable<base::Result<std::string>> fetchBody(base::Context ctx, std::string path);
  boost::asio::awaitable<base::Result<fetchedManifest>> fetchManifest(base::Context ctx);
  boost::asio::awaitable<base::Result<downloaded>> downloadToFile(base::Context ctx, std::string path,
                                                                  std::string folder, std::uint64_t maximum);
  boost::asio::awaitable<bool> waitIdleForUpdate(base::Context ctx, base::Duration maximum, base::Duration poll);
  std::int64_t activeSessionCount() const;

  std::optional<base::Error> updateResult() const;
  std::string updateMsg() const;

 private:
  base::Result<std::string> exePath() const;
  std::optional<std::vector<std::string>> keys() const;
  void setUpdateErr(std::optional<base::Error> err);
  void reportUpdate(std::string text);
  base::Result<std::shared_ptr<link::TlsConfig>> tls();
  // The check after the manifest passed; the download is removed by the caller.
  boost::asio::awaitable<void> applyChecked(base::Context ctx, std::string reason, std::string exe, bool forced);
  boost::asio::awaitable<void> watch(base::Context ctx, std::string exe, updateMarker marker);
  void rollbackUpdate(const std::string& exe, const updateMarker& marker);
  void restartSelf(const std::string& exe);

  session::updatePort port_;
  const Timings& t_;
  base::Logger log_;

  std::atomic<bool> updating_{false};
  std::atomic<bool> forceUpdate_{false};
  std::atomic<bool> quietUpdate_{false};

  mutable std::mutex updMu_;  // the results, the TLS set-up and the test hooks
  std::optional<base::Error> lastUpdateErr_;
  std::string lastUpdateMsg_;
  std::shared_ptr<link::TlsConfig> tls_;
  UpdateTestHooks hooks_;
};

// Puts the downloaded file in place of exe, keeping the previous one at
// exe.old; the path of the kept file is returned with the outcome. With
// `sha256` (lower-case hex) the bytes read now must have that digest, or exe
// stays as it is. `ops` replaces the file operations for tests.
struct applyOutcome {
  std::string oldPath;
  std::optional<base::Error> err;
};
applyOutcome applyUpdateFile(const std::string& downloadedPath, const std::string& exe,
                             std::optional<std::string> sha256 = std::nullopt, const selfexe::FileOps* ops = nullptr);

// The apply of a check, ordered so that a crash at any moment leaves a state
// the next start understands: the marker goes first (while the swap has not
// happened it names a version that is not running, and the start drops it),
// then the swap, which reads the download again against the manifest's
// digest, since the file may have changed during the wait for idle sessions.
// A marker that cannot be written stops the apply: the new version would run
// without a trial. A failed swap puts back the marker that was there before
// (or none).
applyOutcome installUpdate(const std::string& downloadedPath, const std::string& exe, const updateMarker& marker,
                           const std::string& sha256, const selfexe::FileOps* ops = nullptr);

// Puts exe.old-like `old` back at exe, the rejected file passing through
// exe.bad. `ops` replaces the file operations for tests.
base::Result<void> swapBack(const std::string& exe, const std::string& old, const selfexe::FileOps* ops = nullptr);

}  // namespace agent::update
