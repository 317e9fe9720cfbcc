#include "session/session_sender.hpp"

#include "protocol/message_type.hpp"
#include "protocol/window_update.hpp"

namespace agent::session {

namespace asio = boost::asio;

sessionSender::sessionSender(asio::any_io_executor ex, std::shared_ptr<writerPort> writer, base::Logger log,
                             const Timings& timings, sessionSwitches switches)
    : ex_(std::move(ex)), writer_(std::move(writer)), log_(std::move(log)), timings_(timings), switches_(switches) {
  // Grants leave on a context that is never cancelled, in tasks that may
  // outlive the session (a body closed at the link's end grants what it
  // held): they hold the writer, not the sender.
  flow_ = std::make_unique<sessionFlow>(
      ex_,
      [writer = writer_, timeout = timings_.SendText](std::uint64_t id,
                                                      std::int64_t increment) -> asio::awaitable<base::Result<void>> {
        protocol::WindowUpdate wu{std::string(protocol::TypeWindowUpdate), id, increment};
        auto encoded = protocol::Marshal(wu, protocol::TypeWindowUpdate);
        if (!encoded) co_return base::fail(std::move(encoded.error()));
        co_return co_await writer->write(base::Context::background(), msgKind::Text,
                                         base::Bytes(encoded->begin(), encoded->end()), timeout, true);
      },
      FlowTimings{.LocalWrite = timings_.LocalBodyWrite});
}

asio::awaitable<base::Result<void>> sessionSender::sendEncoded(base::Context ctx, std::string encoded,
                                                               std::string_view type) {
  // The type was checked by Marshal; a hand-encoded message is checked here.
  if (!protocol::typePrefixMatches(encoded, type)) {
    auto checked = protocol::checkMarshalledType(std::move(encoded), type);
    if (!checked) co_return base::fail(std::move(checked.error()));
    encoded = std::move(*checked);
  }
  const bool urgent = type == protocol::TypePong || type == protocol::TypeWindowUpdate;
  base::Bytes data(encoded.begin(), encoded.end());
  co_return co_await writer_->write(std::move(ctx), msgKind::Text, std::move(data), timings_.SendText, urgent);
}

asio::awaitable<base::Result<void>> sessionSender::sendBinary(base::Context ctx, base::Bytes frame) {
  co_return co_await writer_->write(std::move(ctx), msgKind::Binary, std::move(frame), timings_.SendBinary, false);
}

asio::awaitable<base::Result<void>> sessionSender::sendBinaryGroup(base::Context ctx,
                                                                   std::span<const base::ByteView> frames) {
  if (frames.empty()) co_return base::Result<void>();
  std::vector<writerPort::viewPart> parts;
  parts.reserve(frames.size());
  for (const auto& f : frames) parts.push_back({msgKind::Binary, f});
  co_return co_await writer_->writeGroupView(std::move(ctx), parts, timings_.SendBinary, false);
}

asio::awaitable<base::Result<void>> sessionSender::sendFrame(base::Context ctx, protocol::FrameKind kind,
                                                             std::uint64_t id, std::uint32_t seq, bool fin,
                                                             base::ByteView payload) {
  auto frame = protocol::EncodeBodyFrame(kind, id, seq, fin, payload);
  co_return co_await writer_->write(std::move(ctx), msgKind::Binary, std::move(frame), timings_.SendFrame, false);
}

asio::awaitable<base::Result<void>> sessionSender::sendFrameInPlace(base::Context ctx, protocol::FrameKind kind,
                                                                    std::uint64_t id, std::uint32_t seq, bool fin,
                                                                    std::span<std::uint8_t> frame) {
  protocol::WriteFrameHeader(frame.first<protocol::FrameHeaderSize>(), kind, id, seq, fin ? protocol::FrameFlagFin : 0);
  co_return co_await writer_->writeView(std::move(ctx), msgKind::Binary, frame, timings_.SendFrame, false);
}

asio::awaitable<base::Result<void>> sessionSender::sendHeadWithBody(base::Context ctx,
                                                                    const protocol::HTTPResponse& head,
                                                                    base::ByteView body, protocol::Header trailers) {
  auto encoded = protocol::Marshal(head, protocol::TypeHTTPResponse);
  if (!encoded) co_return base::fail(std::move(encoded.error()));
  std::vector<writerPort::part> parts;
  parts.reserve(4);
  parts.push_back({msgKind::Text, base::Bytes(encoded->begin(), encoded->end())});
  if (trailers.empty()) {
    parts.push_back(
        {msgKind::Binary, protocol::EncodeBodyFrame(protocol::FrameResponseBody, head.ReqID, 0, true, body)});
  } else {
    std::uint32_t seq = 0;
    if (!body.empty()) {
      parts.push_back(
          {msgKind::Binary, protocol::EncodeBodyFrame(protocol::FrameResponseBody, head.ReqID, seq++, false, body)});
    }
    protocol::HTTPTrailers t{std::string(protocol::TypeHTTPTrailers), head.ReqID, std::move(trailers)};
    auto fields = protocol::Marshal(t, protocol::TypeHTTPTrailers);
    if (!fields) co_return base::fail(std::move(fields.error()));
    parts.push_back({msgKind::Text, base::Bytes(fields->begin(), fields->end())});
    parts.push_back(
        {msgKind::Binary, protocol::EncodeBodyFrame(protocol::FrameResponseBody, head.ReqID, seq, true, {})});
  }
  co_return co_await writer_->writeGroup(std::move(ctx), std::move(parts), timings_.SendFrame, false);
}

void sessionSender::close(base::Error err) { writer_->close(std::move(err)); }

}  // namespace agent::session
