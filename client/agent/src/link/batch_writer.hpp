#pragma once
// The one writer of a link. Senders queue whole messages and await their
// outcome; a drain coroutine on the link's executor writes them in batches:
// every queued urgent message first, then ordinary ones up to the batch
// limit (at least one). On a corkable link a batch leaves in one transport
// write; otherwise each message is written under its own time-out.
//
// Ordinary senders wait (asynchronously) while the ordinary lane holds bytes
// and those plus their own exceed the wait threshold; urgent senders never
// wait. A queued message is written or failed, never withdrawn: a sender's
// context only matters before its message is queued. The first failed write
// fails every queued and waiting message and every later send with the same
// error, and closes the link.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/timings.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "link/batch_sink.hpp"

namespace agent::link {

// Write time-outs of the three send operations, used when the link is not
// corked: the defaults of Timings::SendText, SendBinary and SendFrame.
inline const std::chrono::nanoseconds kTextWriteTimeout = agent::Timings{}.SendText;
inline const std::chrono::nanoseconds kBinaryWriteTimeout = agent::Timings{}.SendBinary;
inline const std::chrono::nanoseconds kFrameWriteTimeout = agent::Timings{}.SendFrame;

// One message of a group that is queued and written as a unit.
struct MessagePart {
  MessageKind kind;
  base::ByteView data;
};

struct WriterLimits {
  std::size_t waitThreshold = 8 << 20;
  std::size_t batchLimit = 512 << 10;
  std::chrono::nanoseconds uncorkTimeout = agent::Timings::Writer{}.Uncork;
};

class BatchWriter : public std::enable_shared_from_this<BatchWriter> {
 public:
  static std::shared_ptr<BatchWriter> make(std::shared_ptr<BatchSink> sink, WriterLimits limits = {});

  // `data` must stay unchanged until the call returns. Senders may run on any
  // executor; the outcome is delivered on theirs.
  boost::asio::awaitable<base::Result<void>> write(base::Context ctx, MessageKind kind, base::ByteView data,
                                                   std::chrono::nanoseconds timeout, bool urgent);
  // Several messages queued at once, in order, as one sender's: nothing
  // queued later comes between them, and they are counted, admitted and
  // batched together. Success once all are written; the first failure
  // otherwise. Every part must stay unchanged until the call returns.
  boost::asio::awaitable<base::Result<void>> writeGroup(base::Context ctx, std::vector<MessagePart> parts,
                                                        std::chrono::nanoseconds timeout, bool urgent);

  // Makes `err` the error of every later send (unless one is set already) and
  // fails the senders waiting for room. Queued messages are failed by the
  // drain once its current batch is out. Any thread.
  void close(base::Error err);

  // Bytes in the ordinary lane, senders waiting for room, and the sticky
  // error: for tests and diagnostics.
  std::size_t queuedBytes() const;
  std::size_t waitingForRoom() const;
  std::optional<base::Error> error() const;

  BatchWriter(std::shared_ptr<BatchSink> sink, WriterLimits limits);

 private:
  struct Pending {
    MessagePart first;
    std::vector<MessagePart> rest;  // of a group; empty for a single message
    std::size_t bytes;              // of all parts
    std::chrono::nanoseconds timeout;
    bool urgent;
    std::move_only_function<void(base::Result<void>)> complete;
  };
  using Outcomes = std::vector<std::pair<Pending, base::Result<void>>>;

  boost::asio::awaitable<base::Result<void>> enqueue(Pending& message);
  void submit(Pending message);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<base::Result<void>> flush(const std::vector<Pending>& batch);
  void takeBatchLocked(std::vector<Pending>& batch);
  void admitWaitersLocked();
  void failAllLocked(const base::Error& err, Outcomes& out);
  bool mustWaitLocked(const Pending& message) const;
  static void deliver(Outcomes& outcomes);

  const std::shared_ptr<BatchSink> sink_;
  const WriterLimits limits_;
  mutable std::mutex mu_;
  std::deque<Pending> urgent_;
  std::deque<Pending> normal_;
  std::deque<Pending> waiting_;  // ordinary messages not admitted yet, in arrival order
  std::size_t queued_ = 0;       // bytes in normal_
  bool writing_ = false;         // a drain runs
  std::optional<base::Error> err_;
};

}  // namespace agent::link
