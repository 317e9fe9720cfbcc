// The swap of the executable, the trial of a new version (the watch at
// start and the confirmation by a handshake), the roll-back and the restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "selfexe/exec_self.hpp"
#include "selfexe/own_path.hpp"
#include "selfexe/replace.hpp"
#include "session/sleep.hpp"
#include "update/updater.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::update {

namespace asio = boost::asio;

applyOutcome applyUpdateFile(const std::string& downloadedPath, const std::string& exe,
                             std::optional<std::string> sha256, const selfexe::FileOps* ops) {
  const int fd = ::open(downloadedPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", base::Error(base::sprintf("open %s: %s", downloadedPath, std::strerror(errno)))};
  auto closeFd = base::defer([fd] { ::close(fd); });
  applyOutcome out{oldPath(exe), std::nullopt};
  ::unlink(out.oldPath.c_str());
  auto r = selfexe::replaceFile(selfexe::fdReader(fd),
                                {.target = exe, .keepOld = out.oldPath, .sha256 = std::move(sha256), .ops = ops});
  if (!r) {
    auto& e = r.error();
    out.err = e.rollback ? base::errorf("%w (geri alma da basarisiz: %v)", e.err, *e.rollback) : e.err;
  }
  return out;
}

applyOutcome installUpdate(const std::string& downloadedPath, const std::string& exe, const updateMarker& marker,
                           const std::string& sha256, const selfexe::FileOps* ops) {
  // A version still on trial keeps its marker when this swap does not happen.
  const std::optional<updateMarker> previous = readMarker(exe);
  if (auto written = writeMarker(exe, marker); !written) {
    return {oldPath(exe), base::errorf("guncelleme isareti yazilamadi: %w", written.error())};
  }
  applyOutcome out = applyUpdateFile(downloadedPath, exe, sha256, ops);
  if (out.err) {
    if (previous) {
      (void)writeMarker(exe, *previous);
    } else {
      ::unlink(markerPath(exe).c_str());
    }
  }
  return out;
}

base::Result<void> swapBack(const std::string& exe, const std::string& old, const selfexe::FileOps* ops) {
  const std::string aside = asidePath(exe);
  ::unlink(aside.c_str());
  auto r = selfexe::swapInto(old, exe, aside, ops);
  if (!r) {
    if (r.error().step == selfexe::SwapStep::KeepOld) {
      return base::fail(base::errorf("calisan ikili ayrilamadi: %w", r.error().err));
    }
    return base::fail(base::errorf("eski ikili yerine konamadi: %w", r.error().err));
  }
  ::unlink(aside.c_str());
  return {};
}

void updater::restartSelf(const std::string& exe) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(updMu_);
    hook = hooks_.restart;
  }
  if (hook) {
    hook(exe);
    return;
  }
  const base::Error err = selfexe::execImage(exe, selfexe::ownArgs());
  log_.error("restart: exec basarisiz", "hata", err, "yol", exe);
  std::fflush(stdout);
  std::fflush(stderr);
  // Status 1: a service manager that restarts on failure starts the
  // executable now in place; success would leave the agent down.
  std::_Exit(1);
}

void updater::rollbackUpdate(const std::string& exe, const updateMarker& marker) {
  const std::string old = marker.OldPath.empty() ? oldPath(exe) : marker.OldPath;
  struct stat st {};
  if (::stat(old.c_str(), &st) != 0) {
    log_.error("geri alma: eski ikili yok", "yol", old, "hata",
               base::sprintf("stat %s: %s", old, std::strerror(errno)));
    ::unlink(markerPath(exe).c_str());
    return;
  }
  if (auto r = swapBack(exe, old); !r) {
    log_.error("geri alma basarisiz", "hata", r.error());
    return;
  }
  (void)writeBadVersion(exe, marker.To);
  ::unlink(markerPath(exe).c_str());
  port_.recordDisconnect(base::Error("guncelleme geri alindi: " + marker.To + " -> " + marker.From));
  log_.warn("guncelleme geri alindi", "bozuk", marker.To, "donulen", marker.From);
  restartSelf(exe);
}

void updater::startUpdateWatch(const base::Context& ctx, const asio::any_io_executor& ex) {
  std::function<void()> after;
  {
    std::lock_guard lock(updMu_);
    after = hooks_.afterWatch;
  }
  auto done = base::defer([&] {
    if (after) after();
  });
  auto exe = exePath();
  if (!exe) return;
  const std::string& version = port_.version;
  if (version.empty() || version == "dev") return;
  auto marker = readMarker(*exe);
  if (!marker) {
    const std::string bad = readBadVersion(*exe);
    if (!bad.empty()) port_.recordDisconnect(base::Error("guncelleme geri alindi: " + bad + " -> " + version));
    return;
  }
  if (marker->To != version) {
    ::unlink(markerPath(*exe).c_str());
    return;
  }
  marker->Attempts += 1;
  (void)writeMarker(*exe, *marker);
  if (marker->Attempts >= 3) {
    log_.error("yeni surum onaylanmadan tekrar tekrar basladi, eski surume donuluyor", "yeni", marker->To, "eski",
               marker->From, "deneme", marker->Attempts);
    rollbackUpdate(*exe, *marker);
    return;
  }
  asio::co_spawn(
      ex, [self = shared_from_this(), ctx, exe = *exe, m = *marker]() { return self->watch(ctx, exe, m); },
      asio::detached);
}

asio::awaitable<void> updater::watch(base::Context ctx, std::string exe, updateMarker marker) {
  if (!co_await session::sleepFor(ctx, t_.UpdateWatch)) co_return;
  if (!readMarker(exe)) co_return;
  // An unreachable service says nothing against the new version.
  auto answered = co_await fetchBody(ctx, "/bin/manifest.json");
  if (!answered) co_return;
  log_.error("yeni surum sunucuya baglanamadi (sunucu erisilebilir), eski surume donuluyor", "yeni", marker.To, "eski",
             marker.From);
  rollbackUpdate(exe, marker);
}

void updater::confirmUpdate() {
  auto exe = exePath();
  if (!exe) return;
  auto marker = readMarker(*exe);
  if (!marker || marker->To != port_.version) return;
  ::unlink(markerPath(*exe).c_str());
  if (!marker->OldPath.empty()) ::unlink(marker->OldPath.c_str());
  log_.info("guncelleme onaylandi", "surum", marker->To);
}

}  // namespace agent::update
