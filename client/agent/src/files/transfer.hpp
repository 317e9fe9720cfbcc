#pragma once
// One transfer as the manager's table holds it, and an upload's events.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/queue.hpp"
#include "protocol/file_credit.hpp"
#include "protocol/files.hpp"

namespace agent::files {

// One upload event: a piece of the file (owned here) or the service's "file_end".
struct fileEv {
  bool isEnd = false;
  base::Bytes data;
  protocol::FileEnd end;
};

struct agentXfer {
  static constexpr std::size_t eventSlots = 64;
  static constexpr std::int64_t creditWindow = 1 << 20;
  // The most an upload holds received and not yet written. A service that
  // paces itself stays within about the 1 MiB that a download's sender may
  // run ahead, so twice that never cuts it short; the count of events alone
  // would let frames of up to 1 MiB hold 64 MiB per upload.
  static constexpr std::int64_t heldBytesLimit = 2 * creditWindow;

  std::uint64_t id = 0;
  std::string dir;  // "get" or "put"
  // The transfer's own context, a child of the link's.
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<base::BoundedQueue<fileEv>> ev;  // uploads only
  // Upload bytes queued or in the worker's hands: the read loop adds, the
  // worker takes off what it wrote.
  std::atomic<std::int64_t> heldBytes{0};
  std::shared_ptr<protocol::FileCredit> credit;  // downloads only
  // An upload whose queue overflowed (in events or in bytes): its one
  // "file_abort" went out, and whatever still arrives for it is dropped.
  std::atomic<bool> overflowed{false};
};

}  // namespace agent::files
