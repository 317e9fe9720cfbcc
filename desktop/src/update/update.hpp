#pragma once
// The desktop's self-update, apart from App: the update base and the web
// site's pages, the signed manifest, the verified download, and the pieces
// of an installation that the apply mode shares. Every error's text is the
// catalogue's text in the current language, ready for the user.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/timings.hpp"

namespace selfexe {
struct FileOps;
}

namespace desktop {

// The manifest's key for this build's file.
inline constexpr std::string_view kUpdatePlatformKey = "linux/amd64";
// The largest manifest or signature read, and the largest download.
inline constexpr std::size_t kUpdateFileMax = 1 << 20;
inline constexpr std::int64_t kUpdateDownloadMax = 200ll << 20;

struct updateFileEntry {
  std::string Name, SHA256;
  std::int64_t Size = 0;  // 0 or less: unknown
};
QN_JSON(updateFileEntry, (Name, "name"), (SHA256, "sha256"), (Size, "size"))

struct desktopManifest {
  std::string Version;
  std::map<std::string, updateFileEntry> Files;
};
QN_JSON(desktopManifest, (Version, "version"), (Files, "files"))

// "https://" + the server address with ":443" dropped; the default server
// for an empty address or the old local default.
std::string updateBaseFor(std::string_view serverAddr);

// Pages of the product's web site, each with "?utm_source=desktop": the
// release notes for the current language, and the download page.
std::string releaseNotesURL();
std::string downloadPageURL();

// One small file (a manifest, a signature) through the manifest client; at
// most kUpdateFileMax bytes are kept.
base::Result<std::string> fetchUpdateFile(const base::Context& ctx, const std::string& url, const Timings& t);

// Verifies the signature over the exact manifest bytes, then decodes them.
// No keys: this executable's own (desktopUpdateKeys).
base::Result<desktopManifest> parseSignedManifest(std::string_view manifest, std::string_view signature,
                                                  const std::optional<std::vector<std::string>>& keys = std::nullopt);

// base + "/bin/" + name and its ".sig".
base::Result<desktopManifest> fetchSignedManifest(const base::Context& ctx, const std::string& base,
                                                  const std::string& name, const Timings& t);

// A report of bytes done and total expected (0 or less: unknown).
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// Reports the first read, then when more than `every` has passed since the
// last report, and at the end or an error.
class progressReader {
 public:
  progressReader(ProgressFn fn, std::int64_t total, std::chrono::milliseconds every)
      : fn_(std::move(fn)), total_(total), every_(every) {}
  // After a read of `n` bytes; `final` for the end of the data or an error.
  void onRead(std::size_t n, bool final);
  std::int64_t done() const { return done_; }

 private:
  ProgressFn fn_;
  std::int64_t total_;
  std::chrono::milliseconds every_;
  std::int64_t done_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Downloads `url` through the download client into a fresh
// "quarno-update-*.exe" in the temporary folder and checks its SHA-256
// (hex, any case) and, when above 0, its size. The caller owns the file on
// success; on failure none is left.
base::Result<std::string> downloadVerified(const base::Context& ctx, const std::string& url,
                                           const std::string& sha256Hex, std::int64_t size, const ProgressFn& fn,
                                           const Timings& t);

// Not empty and free of "/", "\" and "..".
bool validBinName(std::string_view name);

// "" or the text of upd.shaMismatch / upd.sizeMismatch.
std::string verifyDownload(std::string_view data, std::string_view digest, std::int64_t size);

// The running executable as it was at start; fails when unknown.
using OwnExeFn = std::function<base::Result<std::string>()>;

// Replaces `target` by the file's content when its SHA-256 is `sha256Hex`,
// keeping the previous file as "." + name + ".old" beside it.
base::Result<void> applyFromFile(const std::string& path, const std::string& target, const std::string& sha256Hex,
                                 const selfexe::FileOps* ops = nullptr);

// Removes "." + name + ".old" and name + ".old" beside the executable.
void cleanupOldBinaryAt(const std::string& exe);

// This process's whole environment, for the programs an update starts.
std::vector<std::string> ourEnvironment();

// Runs a program by argv with our environment and waits: its exit code (-1
// for a signal), or -1 and the error when it could not run.
std::pair<int, std::optional<base::Error>> runHidden(const std::string& name, const std::vector<std::string>& args);
std::pair<int, std::optional<base::Error>> serviceCommand(const std::string& client, const std::string& verb);

// The command-line client's copy: the data put at `path` (0755), crash-safe.
base::Result<void> replaceFile(const std::string& path, std::string_view data, const selfexe::FileOps* ops = nullptr);

// What the apply mode uses of the world; tests replace them.
struct ApplyEnv {
  OwnExeFn ownExe;                        // empty: the path at start
  const selfexe::FileOps* ops = nullptr;  // none: the system calls
};
int runApplyUpdate(std::span<const std::string> args, const ApplyEnv& env);
int applyDesktopAndCLI(const std::string& exe, std::string_view desktop, const std::string& desktopSHA,
                       std::string_view cli, const selfexe::FileOps* ops);

}  // namespace desktop
