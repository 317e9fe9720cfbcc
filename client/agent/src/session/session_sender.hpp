#pragma once
// The port through which everything of one link reaches the service: control
// messages, binary frames, the credit windows and write queues, and the
// features the link negotiated. The tunnels and every later subsystem folder
// (terminal, files, screen, network, deploy) see the link only through this.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/timings.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "flow/session_flow.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/http.hpp"
#include "session/link_port.hpp"
#include "session/task_group.hpp"

namespace agent::session {

// How the file manager (and the network node) send: exactly the session's two operations.
class fileSink {
 public:
  virtual ~fileSink() = default;
  virtual boost::asio::awaitable<base::Result<void>> sendBinary(base::Context ctx, base::Bytes frame) = 0;
  // `encoded` is a whole control message of type `type` (see sendControl).
  virtual boost::asio::awaitable<base::Result<void>> sendEncoded(base::Context ctx, std::string encoded,
                                                                 std::string_view type) = 0;

  template <class Record>
  boost::asio::awaitable<base::Result<void>> sendControl(base::Context ctx, const Record& message,
                                                         std::string_view type) {
    auto encoded = protocol::Marshal(message, type);
    if (!encoded) co_return base::fail(std::move(encoded.error()));
    co_return co_await sendEncoded(std::move(ctx), std::move(*encoded), type);
  }
};

// Features negotiated for this link, as the session and its managers see them.
struct sessionSwitches {
  bool flowControl = false;
  bool screenInputStatus = false;
  bool udpProbe = false;
  bool httpTrailers = false;
  bool screen2 = false;
  bool screen2Layers = false;
  bool screen2Stats = false;
  bool screen2Video = false;
  bool screen2Feedback = false;
  bool screen2FPS60 = false;
  bool screenCursor = false;
  bool screenClipboard = false;
  bool screenClipboardImage = false;
  bool screenInfo = false;
  bool screenPing = false;
  bool screenFiles = false;
};

class sessionSender final : public fileSink {
 public:
  sessionSender(boost::asio::any_io_executor ex, std::shared_ptr<writerPort> writer, base::Logger log,
                const Timings& timings, sessionSwitches switches);

  // Sends: each hands one message to the link's writer and waits until it is written.
  boost::asio::awaitable<base::Result<void>> sendBinary(base::Context ctx, base::Bytes frame) override;
  boost::asio::awaitable<base::Result<void>> sendEncoded(base::Context ctx, std::string encoded,
                                                         std::string_view type) override;
  // Complete binary frames queued together, in order, each its own message
  // (the service reads one frame per message); nothing queued later comes
  // between them. The frames must stay unchanged until the call returns.
  boost::asio::awaitable<base::Result<void>> sendBinaryGroup(base::Context ctx,
                                                             std::span<const base::ByteView> frames);
  using fileSink::sendControl;
  boost::asio::awaitable<base::Result<void>> sendFrame(base::Context ctx, protocol::FrameKind kind, std::uint64_t id,
                                                       std::uint32_t seq, bool fin, base::ByteView payload);
  // Like sendFrame, for a payload that already has the header's room in
  // front of it (`frame` is room and payload): framed in place, not copied.
  boost::asio::awaitable<base::Result<void>> sendFrameInPlace(base::Context ctx, protocol::FrameKind kind,
                                                              std::uint64_t id, std::uint32_t seq, bool fin,
                                                              std::span<std::uint8_t> frame);
  // The head of a response and its whole body as one final frame (seq 0),
  // queued together so that they leave in the same batch. With trailers the
  // body frame (when there are bytes) is not final: "http_trailers" and an
  // empty final frame follow it in the same batch.
  boost::asio::awaitable<base::Result<void>> sendHeadWithBody(base::Context ctx, const protocol::HTTPResponse& head,
                                                              base::ByteView body, protocol::Header trailers = {});

  // Makes `err` the sticky error of every later send.
  void close(base::Error err);

  // Credit windows and write queues of this link.
  sessionFlow& flow() { return *flow_; }
  const sessionSwitches& switches() const { return switches_; }
  const Timings& timings() const { return timings_; }
  const base::Logger& log() const { return log_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  // The link's tasks, awaited at its teardown.
  const std::shared_ptr<taskGroup>& tasks() const { return tasks_; }

  // Runs `body` as a task of the link on `ex` (the link's own by default).
  template <class Body>
  void spawn(std::string what, Body body, std::function<void(const std::string&)> onThrow = {}) {
    spawnTask(ex_, tasks_, log_, std::move(what), std::move(body), std::move(onThrow));
  }
  template <class Body>
  void spawnOn(const boost::asio::any_io_executor& ex, std::string what, Body body,
               std::function<void(const std::string&)> onThrow = {}) {
    spawnTask(ex, tasks_, log_, std::move(what), std::move(body), std::move(onThrow));
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<writerPort> writer_;
  base::Logger log_;
  const Timings& timings_;
  sessionSwitches switches_;
  std::unique_ptr<sessionFlow> flow_;
  std::shared_ptr<taskGroup> tasks_ = std::make_shared<taskGroup>();
};

}  // namespace agent::session
