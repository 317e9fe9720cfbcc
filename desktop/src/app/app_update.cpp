// The application object's side of desktop updates: the check on request
// and in the background, the installation with its progress events, and the
// restart into the new version.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include "base/scope.hpp"
#include "catalogue/catalogue.hpp"
#include "desktop/app.hpp"
#include "process/command.hpp"
#include "selfexe/own_path.hpp"
#include "support/done_signal.hpp"
#include "update/build_info.hpp"
#include "update/update.hpp"
#include "updatesig/updatesig.hpp"

namespace desktop {
namespace {

struct progressEvent {
  std::string Phase;
  std::int64_t Done = 0, Total = 0;
};
QN_JSON(progressEvent, (Phase, "phase"), (Done, "done"), (Total, "total"))

std::chrono::milliseconds randomBelow(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::chrono::milliseconds(0);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, limit.count() - 1)(rng));
}

}  // namespace

void cleanupOldBinary() {
  if (auto exe = selfexe::ownPath()) cleanupOldBinaryAt(*exe);
}

std::string App::GetVersion() { return std::string(desktopVersion()); }

void App::OpenReleaseNotes() { OpenBrowser(releaseNotesURL()); }

std::string App::updateBase() {
  std::string addr;
  {
    std::lock_guard lock(mu_);
    addr = cfg_.ServerAddr;
  }
  return updateBaseFor(addr);
}

UpdateInfo App::CheckForUpdate() {
  UpdateInfo out;
  out.Current = std::string(desktopVersion());
  out.NotesURL = releaseNotesURL();
  auto [ctx, cancel] = base::withTimeout(shellCtx_.ctx, t_.UpdateCheck);
  auto m = fetchSignedManifest(ctx, updateBase(), "desktop.json", t_);
  cancel();
  if (!m) {
    out.Error = m.error().text();
    return out;
  }
  out.Latest = m->Version;
  out.Available = desktopVersion() != "dev" && updatesig::Newer(out.Latest, desktopVersion());
  out.CanApply = m->Files.contains(std::string(kUpdatePlatformKey));
  std::lock_guard lock(upd_.mu);
  upd_.info = out;
  return out;
}

UpdateInfo App::GetUpdateInfo() {
  UpdateInfo u;
  {
    std::lock_guard lock(upd_.mu);
    u = upd_.info;
  }
  u.Current = std::string(desktopVersion());
  if (!u.Latest.empty()) u.NotesURL = releaseNotesURL();
  return u;
}

void App::updateLoop(base::Context ctx) {
  if (desktopVersion() == "dev") return;
  if (!sleepCtx(ctx, t_.UpdateFirstCheck)) return;
  do {
    backgroundCheck();
  } while (sleepCtx(ctx, t_.UpdateEvery + randomBelow(t_.UpdateJitter)));
}

void App::backgroundCheck() {
  const UpdateInfo info = CheckForUpdate();
  if (!info.Error.empty()) {
    log_.info("arka plan guncelleme denetimi basarisiz", "hata", info.Error);
    return;
  }
  emitRecord("update:available", info);
  if (!info.Available) return;
  bool announce = false;
  {
    std::lock_guard lock(upd_.mu);
    announce = upd_.notified != info.Latest;
    upd_.notified = info.Latest;
  }
  if (announce) notify("update", tm("note.updateTitle"), tm("note.updateBody", info.Latest, info.Current));
}

void App::emitProgress(std::string_view phase, std::int64_t done, std::int64_t total) {
  emitRecord("update:progress", progressEvent{std::string(phase), done, total});
}

std::string App::InstallUpdate() {
  base::CancelableContext run;
  {
    std::lock_guard lock(upd_.mu);
    if (upd_.busy) return tm("upd.busy");
    upd_.busy = true;
    // Not the window's context: closing the window does not end an installation.
    run = base::withTimeout(base::Context::background(), t_.UpdateInstall);
    upd_.cancel = run.cancel;
  }
  std::string result = installUpdate(run.ctx);
  if (!result.empty()) {
    log_.warn("guncelleme basarisiz", "hata", result);
    emitProgress("error", 0, 0);
  }
  run.cancel();
  std::lock_guard lock(upd_.mu);
  upd_.busy = false;
  upd_.cancel.reset();
  return result;
}

void App::CancelUpdate() {
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(upd_.mu);
    cancel = upd_.cancel;
  }
  if (cancel) (*cancel)();
}

base::Result<std::string> App::ownExe() { return deps_.ownExe ? deps_.ownExe() : selfexe::ownPath(); }

std::string App::installUpdate(const base::Context& ctx) {
  const std::string base = updateBase();
  auto m = fetchSignedManifest(ctx, base, "desktop.json", t_);
  if (!m) return m.error().text();
  if (!updatesig::Newer(m->Version, desktopVersion())) return tm("upd.latest");
  auto entry = m->Files.find(std::string(kUpdatePlatformKey));
  if (entry == m->Files.end() || entry->second.Name.empty() || entry->second.SHA256.empty()) {
    OpenBrowser(downloadPageURL());
    return tm("upd.noPlatform");
  }
  const updateFileEntry& f = entry->second;
  if (f.Name.find('/') != std::string::npos || f.Name.find('\\') != std::string::npos || f.Name == "." ||
      f.Name == "..")
    return tm("upd.readFail");

  emitProgress("download", 0, f.Size);
  auto file = downloadVerified(
      ctx, base + updatesig::BinPath(f.Name), f.SHA256, f.Size,
      [this](std::int64_t done, std::int64_t total) { emitProgress("download", done, total); }, t_);
  if (!file) return file.error().text();
  auto removeFile = base::defer([path = *file] { ::unlink(path.c_str()); });

  emitProgress("apply", 0, 0);
  auto exe = ownExe();
  if (!exe) return tm("upd.noExe");
  if (installedMode()) {
    // The installed build hands the files to an elevated helper, which this
    // platform cannot start.
    return tm("upd.needAdmin", tm("net.elevUnsupported"));
  }
  if (auto applied = applyFromFile(*file, *exe, f.SHA256); !applied) {
    OpenBrowser(downloadPageURL());
    return tm("upd.applyFail", applied.error().text());
  }
  return restartAfterUpdate(*exe);
}

base::Result<void> App::startSelf(const std::string& exe) {
  return startReaped({.program = exe, .args = {"--qn-wait-pid", std::to_string(::getpid())}, .env = ourEnvironment()});
}

std::string App::restartAfterUpdate(const std::string& exe) {
  if (auto started = startSelf(exe); !started) {
    log_.warn("yeni surum baslatilamadi", "hata", started.error());
    return tm("upd.restartHand");
  }
  emitProgress("restart", 0, 0);
  spawn([this] {
    disconnectAndWait(t_.RestartDisconnect);
    std::this_thread::sleep_for(t_.RestartBeforeQuit);
    QuitApp();
    std::this_thread::sleep_for(t_.RestartBeforeExit);
    if (deps_.exitProcess) {
      deps_.exitProcess(0);
      return;
    }
    // Only the output streams: a thread may sit in a read of standard input
    // holding its lock, which a flush of every stream would wait for.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  });
  return "";
}

}  // namespace desktop
