#pragma once
// The service's side of file transfers on one link, for tests and for the
// devservice's file listener: an upload that paces itself by the agent's
// "file_ack", a download that acknowledges what arrived, and a listing.
//
// Each call takes only the messages of its own transfer (or request) from
// the connection, so transfers may run side by side on one link; each call
// blocks its thread until the transfer ends or `timeout` passes without a
// message of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/files.hpp"
#include "service/service.hpp"

namespace service {

inline constexpr std::size_t kFileFrameBytes = 32768;
// How far an upload runs ahead of the agent's last "file_ack": the agent
// acknowledges every 256 KiB written and aborts once 64 pieces wait, so 32
// pieces of 32 KiB keep well inside its queue.
inline constexpr std::int64_t kFileUploadAhead = 1 << 20;

// Fills the span with the next bytes of an upload; returns how many (0 at the end).
using FileSource = std::function<std::size_t(std::span<std::uint8_t>)>;

struct FilePut {
  std::optional<std::int64_t> declaredSize{};  // "size" of "file_open"; the data's size when absent
  std::optional<std::string> sha256{};         // of "file_end"; the data's digest when absent
  std::optional<std::int64_t> endSize{};       // "size" of "file_end"; the bytes sent when absent
  bool sendEnd = true;
  bool paced = true;  // false: every piece at once, ignoring the acknowledgements
  Millis timeout{30000};
};

struct FilePutResult {
  protocol::FileOpenAck ack;
  std::vector<std::int64_t> acks;  // "bytes" of each "file_ack", in order
  std::optional<protocol::FileDone> done;
  std::optional<protocol::FileAbort> abort;
};

base::Result<FilePutResult> putFile(Connection& conn, std::uint64_t xferID, const std::string& name,
                                    base::ByteView data, const FilePut& opt = {});
base::Result<FilePutResult> putFileFrom(Connection& conn, std::uint64_t xferID, const std::string& name,
                                        std::int64_t size, const FileSource& source, const FilePut& opt = {});

struct FileGet {
  // Called with each piece as it arrives; without it the pieces are kept in `data`.
  std::function<void(base::ByteView)> onData;
  // "bytes" of each "file_ack" given the total received so far; none: no acknowledgements.
  std::function<std::optional<std::int64_t>(std::int64_t received)> ackFor = [](std::int64_t received) {
    return received;
  };
  Millis timeout{30000};
};

struct FileGetResult {
  protocol::FileOpenAck ack;
  base::Bytes data;
  std::int64_t received = 0;
  std::vector<std::uint32_t> seqs;  // of each frame, in order
  std::vector<std::size_t> sizes;   // payload size of each frame
  bool anyFlags = false;            // a frame carried a flag bit
  std::optional<protocol::FileEnd> end;
  std::optional<protocol::FileAbort> abort;
};

base::Result<FileGetResult> getFile(Connection& conn, std::uint64_t xferID, const std::string& name,
                                    const FileGet& opt = {});

base::Result<protocol::FileListResult> listFiles(Connection& conn, std::uint64_t reqID, Millis timeout = Millis(10000));

// A "file_open" of any direction, raw ("file_open_ack" and the rest are the caller's).
base::Result<void> sendFileOpen(Connection& conn, std::uint64_t xferID, std::string_view dir, const std::string& name,
                                std::int64_t size = 0);
// The next message of transfer `xferID` (a text message naming it, or a frame with its id).
base::Result<Message> nextOfTransfer(Connection& conn, std::uint64_t xferID, Millis timeout);

}  // namespace service
