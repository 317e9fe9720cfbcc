// "file_list": the newest regular files of the transfer folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/worker_pool.hpp"
#include "files/file_manager.hpp"
#include "protocol/file_names.hpp"
#include "protocol/message_type.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the spawned coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::files {

namespace asio = boost::asio;
namespace P = protocol;

namespace {

constexpr std::size_t maxListed = 500;

bool newerFirst(const P::FileInfo& a, const P::FileInfo& b) { return a.ModTime > b.ModTime; }

// Keeps the newest `maxListed` as it goes, so a huge folder costs no more memory than a small one.
void keepNewest(std::vector<P::FileInfo>& files) {
  if (files.size() < 2 * maxListed) return;
  std::nth_element(files.begin(), files.begin() + maxListed, files.end(), newerFirst);
  files.resize(maxListed);
}

struct folderRead {
  bool failed = false;  // unreadable (a missing folder is an empty one)
  std::vector<P::FileInfo> files;
};

folderRead readFolder(const std::string& dir) {
  folderRead out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    out.failed = errno != ENOENT;
    return out;
  }
  const int fd = ::dirfd(d);
  for (errno = 0; const dirent* e = ::readdir(d); errno = 0) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!P::ValidExistingFileName(e->d_name)) continue;
    out.files.push_back(
        {e->d_name, static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    keepNewest(out.files);
  }
  if (errno != 0) out = folderRead{.failed = true, .files = {}};
  ::closedir(d);
  std::sort(out.files.begin(), out.files.end(), newerFirst);
  if (out.files.size() > maxListed) out.files.resize(maxListed);
  return out;
}

}  // namespace

// One listing in flight. Both the request's task and its scan hold it: the
// scan runs to its end even when the request is cancelled, and keeps its slot.
struct listSlot {
  explicit listSlot(std::shared_ptr<std::atomic<int>> n) : inFlight(std::move(n)) {}
  ~listSlot() { inFlight->fetch_sub(1); }
  listSlot(const listSlot&) = delete;
  listSlot& operator=(const listSlot&) = delete;
  std::shared_ptr<std::atomic<int>> inFlight;
};

void fileManager::list(const base::Context& ctx, std::uint64_t reqID) {
  std::shared_ptr<listSlot> slot;
  if (listings_->fetch_add(1) < maxListings) {
    slot = std::make_shared<listSlot>(listings_);
  } else {
    listings_->fetch_sub(1);
  }
  spawn("dosya listesi gorevinde beklenmeyen hata",
        [self = shared_from_this(), ctx, reqID, slot = std::move(slot)]() mutable -> asio::awaitable<void> {
          co_await self->sendList(ctx, reqID, std::move(slot));
        });
}

asio::awaitable<void> fileManager::sendList(base::Context ctx, std::uint64_t reqID, std::shared_ptr<listSlot> slot) {
  P::FileListResult r;
  r.Type = P::TypeFileListResult;
  r.ReqID = reqID;
  r.Dir = dir_;
  if (!slot) {
    r.Code = "busy";
    r.Message = "es zamanli aktarim siniri";
    (void)co_await sink_->sendControl(ctx, r, P::TypeFileListResult);
    co_return;
  }
  auto job = base::offload([dir = dir_, slot] { return readFolder(dir); });
  auto read = co_await std::move(job);
  if (read.failed) {
    r.Code = "io";
    r.Message = "klasor okunamadi";
  } else {
    r.Files = std::move(read.files);
  }
  (void)co_await sink_->sendControl(ctx, r, P::TypeFileListResult);
}

}  // namespace agent::files
