#pragma once
// File transfers of one link: uploads ("put") into the transfer folder,
// downloads ("get") out of it, and its listing.
//
// Contract:
// - open, data, end, ack and abortFromPeer are called on the read loop's
//   task and never wait: an upload's pieces go to its worker through a queue
//   of 64 events, and a full queue, or more than 2 MiB received and not yet
//   written, aborts the upload (the service paces itself by the agent's
//   "file_ack", one per 256 KiB written).
// - Every accepted transfer has one worker task on the link's executor; its
//   file reads, writes, digests and fsync run on base's worker pool. A
//   worker removes its own table entry on every way out.
// - A download sends at most 1 MiB ahead of the service's "file_ack" and at
//   most `rate` bytes per second in the long run.
// - An upload's bytes go to a side file in a hidden folder of the transfer
//   folder, renamed over the name reserved for it (created empty with
//   O_EXCL) only after the size and digest matched and the bytes reached
//   stable storage; every other ending removes both.
// - At most 4 listings are in flight (each a scan of the whole folder on the
//   worker pool, which outlives a cancelled request); further "file_list"
//   requests are answered "busy" at once.
// - closeAll and abortFromPeer only cancel; the workers clean up.
// - A new manager first sweeps away what uploads of a process that died left
//   in the folder (interrupted_uploads.hpp), on the worker pool.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "files/transfer.hpp"
#include "protocol/files.hpp"
#include "session/session_sender.hpp"
#include "session/task_group.hpp"

namespace agent::files {

struct putState;
struct getState;
struct listSlot;

// Where the manager runs its tasks, and the download rate (a Timings value).
struct fileRuntime {
  boost::asio::any_io_executor ex;
  std::shared_ptr<session::taskGroup> tasks;
  std::int64_t rate = 25165824;
};

// ~/Downloads/Quarno; without a home folder, $TMPDIR (or /tmp) + "/Quarno". Not created here.
std::string defaultFileDir();

class fileManager : public std::enable_shared_from_this<fileManager> {
 public:
  static constexpr std::int64_t maxSizeLimit = std::int64_t{1} << 31;  // 2 GiB
  static constexpr std::size_t maxActive = 3;
  static constexpr int maxListings = 4;

  fileManager(std::shared_ptr<session::fileSink> sink, base::Logger log, std::string dir, std::int64_t maxSize,
              fileRuntime rt);

  void open(const base::Context& ctx, const protocol::FileOpen& req);
  void data(const base::Context& ctx, std::uint64_t xferID, base::ByteView payload);
  void end(const base::Context& ctx, const protocol::FileEnd& fe);
  void ack(std::uint64_t xferID, std::int64_t bytes);
  void abortFromPeer(std::uint64_t xferID);
  void list(const base::Context& ctx, std::uint64_t reqID);
  void closeAll();
  std::int64_t count() const;
  // Started once by newFileManager.
  void sweepInterruptedUploads();

  const std::string& dir() const { return dir_; }
  std::int64_t maxSize() const { return maxSize_; }

 private:
  void openPut(const base::Context& ctx, std::uint64_t xferID, const std::string& name, std::int64_t size);
  void openGet(const base::Context& ctx, std::uint64_t xferID, const std::string& name);
  void queueEvent(const base::Context& ctx, std::uint64_t xferID, fileEv ev);

  // "" when stored, else "protocol" (the id is active) or "busy" (3 are).
  std::string registerXfer(const std::shared_ptr<agentXfer>& x);
  std::shared_ptr<agentXfer> get(std::uint64_t xferID) const;
  void finish(std::uint64_t xferID);

  boost::asio::awaitable<void> runPut(base::Context connCtx, std::shared_ptr<agentXfer> x, std::shared_ptr<putState> st,
                                      std::int64_t declaredSize);
  boost::asio::awaitable<void> runGet(std::shared_ptr<agentXfer> x, std::shared_ptr<getState> st, std::int64_t size);
  // Without a slot the reply is "busy".
  boost::asio::awaitable<void> sendList(base::Context ctx, std::uint64_t reqID, std::shared_ptr<listSlot> slot);

  // A refusing "file_open_ack", sent from a task of its own.
  void nack(const base::Context& ctx, std::uint64_t xferID, std::string code, std::string message);
  // A "file_abort"; the texts are literals (they outlive the send).
  boost::asio::awaitable<void> abort(base::Context ctx, std::uint64_t xferID, std::string_view code,
                                     std::string_view message);
  template <class Body>
  void spawn(std::string what, Body body) {
    session::spawnTask(rt_.ex, rt_.tasks, log_, std::move(what), std::move(body));
  }

  std::shared_ptr<session::fileSink> sink_;
  base::Logger log_;
  std::string dir_;
  std::int64_t maxSize_;
  fileRuntime rt_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<agentXfer>> xfers_;  // guarded by mu_
  std::shared_ptr<std::atomic<int>> listings_ = std::make_shared<std::atomic<int>>(0);
};

// An empty `dir` means defaultFileDir(); a size outside 1 byte to 2 GiB means 2 GiB.
std::shared_ptr<fileManager> newFileManager(std::shared_ptr<session::fileSink> sink, base::Logger log, std::string dir,
                                            std::int64_t maxSize, fileRuntime rt);

}  // namespace agent::files
