#pragma once
// The two ends of a transfer's acknowledgements. The sender of a download
// reserves credit before each piece and the service's cumulative "file_ack"
// returns it (FileCredit); the receiver of an upload acknowledges every
// 256 KiB it has written (FileAcker).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mailbox.hpp"

namespace protocol {

// At most `window` bytes unacknowledged, except that one reservation may
// always go while nothing is outstanding (so a piece larger than the window
// cannot stall). Reserve is called by one sender task; Ack and Fail by any.
class FileCredit {
 public:
  explicit FileCredit(std::int64_t window) : window_(window) {}
  FileCredit(const FileCredit&) = delete;
  FileCredit& operator=(const FileCredit&) = delete;

  // Waits until `n` more bytes fit; the context's error when it ends first,
  // the stored failure once Fail ran.
  boost::asio::awaitable<base::Result<void>> Reserve(base::Context ctx, std::int64_t n);
  // A cumulative acknowledgement; refused (and nothing changes) when it goes
  // backwards or covers bytes not yet reserved.
  bool Ack(std::int64_t total);
  // The first failure stays; every later Reserve returns it.
  void Fail(base::Error err);
  std::int64_t InFlight() const;

 private:
  void kick() { (void)wake_.put(true); }

  mutable std::mutex mu_;
  const std::int64_t window_;
  std::int64_t sent_ = 0;           // guarded by mu_
  std::int64_t acked_ = 0;          // guarded by mu_
  std::optional<base::Error> err_;  // guarded by mu_
  base::Mailbox<bool> wake_;        // one slot: a pending wake absorbs further ones
};

inline std::shared_ptr<FileCredit> NewFileCredit(std::int64_t window) { return std::make_shared<FileCredit>(window); }

// Counts bytes consumed and says when an acknowledgement is due: each time
// 256 KiB or more came since the last one. The remainder after the last step
// is never acknowledged (the transfer's end covers it). One task uses it.
class FileAcker {
 public:
  static constexpr std::int64_t step = 262144;

  struct due {
    bool ack = false;
    std::int64_t total = 0;  // consumed so far
  };
  due Consume(std::int64_t n) {
    total_ += n;
    if (total_ - lastAck_ < step) return {false, total_};
    lastAck_ = total_;
    return {true, total_};
  }

 private:
  std::int64_t total_ = 0;
  std::int64_t lastAck_ = 0;
};

}  // namespace protocol
