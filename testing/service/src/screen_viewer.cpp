#include "service/screen_viewer.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/json.hpp"
#include "protocol/frame.hpp"
#include "protocol/message_type.hpp"

namespace service {

namespace {

// An update held back for its last part never grows past this: eight parts of
// the packer's 2 MiB limit, far above the 256 KiB parts it makes by default.
constexpr std::size_t kPendingBytes = 16u << 20;
constexpr std::size_t kStreamIDEnd = 9;  // kind, then the stream id
constexpr std::size_t kFlagsAt = 13;
constexpr int kLayerShift = 3;

constexpr std::array<std::string_view, 3> kTypes = {protocol::TypeScreenInfo, protocol::TypeScreenError,
                                                    protocol::TypeScreenFrame};

std::uint64_t streamIDOf(base::ByteView frame) {
  std::uint64_t id = 0;
  for (std::size_t i = 1; i < kStreamIDEnd; ++i) id = (id << 8) | frame[i];
  return id;
}

// A rectangle's picture, or nothing when its payload does not decode to its size.
std::optional<Picture> rectPicture(const protocol::Screen2Rect& r) {
  if (r.Enc == protocol::Screen2Solid)
    return Picture::filled(r.W, r.H, r.Payload.at(0), r.Payload.at(1), r.Payload.at(2));
  auto p = r.Enc == protocol::Screen2JPEG ? decodeJPEG(r.Payload) : decodePNG(r.Payload);
  if (!p || p->width != r.W || p->height != r.H) return std::nullopt;
  return std::move(*p);
}

}  // namespace

ScreenViewer::ScreenViewer(std::string sessionID, std::uint64_t streamID)
    : sessionID_(std::move(sessionID)), streamID_(streamID) {}

bool ScreenViewer::wants(const Message& m) const {
  if (m.binary) {
    return m.data.size() >= kStreamIDEnd && static_cast<std::uint8_t>(m.data[0]) == protocol::FrameScreen2 &&
           streamIDOf(base::asBytes(m.data)) == streamID_;
  }
  if (std::find(kTypes.begin(), kTypes.end(), m.type) == kTypes.end()) return false;
  // Cheap enough to run under the link's lock; feed() checks the decoded id.
  return m.data.find(R"("session_id":")" + sessionID_ + '"') != std::string::npos;
}

bool ScreenViewer::feed(const Message& m) {
  if (!wants(m)) return false;
  if (m.binary) {
    takeScreen2(base::asBytes(m.data));
  } else {
    takeText(m);
  }
  cv.notify_all();
  return true;
}

base::Result<void> ScreenViewer::pump(Connection& conn, Millis timeout) {
  auto m = conn.nextWhere([this](const Message& m) { return wants(m); }, timeout);
  if (!m) return base::fail(m.error());
  feed(*m);
  return {};
}

void ScreenViewer::takeText(const Message& m) {
  // Keeps the newest record of its kind, when it decodes and names this session.
  const auto keep = [&](auto record, auto& slot) {
    std::lock_guard lock(mu);
    if (base::json::decode(m.data, record) && record.SessionID == sessionID_) {
      slot = std::move(record);
    } else {
      ++counts_.refusedMessage;
    }
  };
  if (m.type == protocol::TypeScreenInfo) return keep(protocol::ScreenInfo{}, info_);
  if (m.type == protocol::TypeScreenError) return keep(protocol::ScreenError{}, error_);
  protocol::ScreenFrame f;
  if (!base::json::decode(m.data, f) || f.SessionID != sessionID_) {
    std::lock_guard lock(mu);
    ++counts_.refusedMessage;
    return;
  }
  std::optional<Picture> picture;
  if (f.Codec == "mjpeg") {
    if (auto p = decodeJPEG(f.Data); p && p->width == f.Width && p->height == f.Height) picture = std::move(*p);
  }
  f.Data.clear();
  std::lock_guard lock(mu);
  frameHead_ = std::move(f);
  if (!picture) {
    ++counts_.refusedPayload;
    return;
  }
  ++counts_.frames;
  frame_ = std::move(picture);
}

void ScreenViewer::takeScreen2(base::ByteView frame) {
  auto part = protocol::DecodeScreen2Message(frame);
  if (!part) {
    const int layer = frame.size() > kFlagsAt ? (frame[kFlagsAt] >> kLayerShift) & 3 : 0;
    std::lock_guard lock(mu);
    ++counts_.parts;
    ++(part.error().is(protocol::errScreen2OutOfBounds) ? counts_.refusedOutside : counts_.refusedMessage);
    // The update it belonged to can no longer be shown whole.
    pending_.erase(layer);
    return;
  }
  auto& msg = part->Message;
  const int layer = msg.Layer;
  std::vector<protocol::Screen2Rect> update;
  {
    std::lock_guard lock(mu);
    ++counts_.parts;
    if (msg.First) {
      pending_[layer] = Pending{.seq = msg.Seq, .width = msg.Width, .height = msg.Height, .bytes = 0, .rects = {}};
    }
    auto it = pending_.find(layer);
    if (it == pending_.end() || it->second.seq != msg.Seq || it->second.width != msg.Width ||
        it->second.height != msg.Height) {
      ++counts_.droppedParts;
      return;
    }
    auto& p = it->second;
    for (auto& r : msg.Rects) p.bytes += r.wireSize();
    if (p.bytes > kPendingBytes) {
      ++counts_.droppedParts;
      pending_.erase(it);
      return;
    }
    std::move(msg.Rects.begin(), msg.Rects.end(), std::back_inserter(p.rects));
    if (!part->Last) return;
    update = std::move(p.rects);
    pending_.erase(it);
  }
  paint(layer, msg.Width, msg.Height, update);
}

void ScreenViewer::paint(int layer, std::uint16_t width, std::uint16_t height,
                         const std::vector<protocol::Screen2Rect>& rects) {
  if (!pictureSizeAllowed(width, height)) {
    std::lock_guard lock(mu);
    ++counts_.refusedMessage;
    return;
  }
  // Decoded before the lock is taken, so readers never wait for a decoder.
  std::vector<std::optional<Picture>> pictures;
  pictures.reserve(rects.size());
  for (const auto& r : rects) pictures.push_back(rectPicture(r));

  std::lock_guard lock(mu);
  auto& canvas = canvases_[layer];
  if (canvas.width != width || canvas.height != height) canvas = Picture::filled(width, height, 0, 0, 0);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (!pictures[i]) {
      ++counts_.refusedPayload;
      continue;
    }
    canvas.paste(*pictures[i], rects[i].X, rects[i].Y);
  }
  ++counts_.updates;
}

std::optional<Picture> ScreenViewer::frame() const {
  std::lock_guard lock(mu);
  return frame_;
}

std::optional<Picture> ScreenViewer::canvas(int layer) const {
  std::lock_guard lock(mu);
  auto it = canvases_.find(layer);
  if (it == canvases_.end()) return std::nullopt;
  return it->second;
}

std::optional<Picture> ScreenViewer::awaitPicture(std::optional<int> layer, Millis timeout) const {
  std::unique_lock lock(mu);
  const auto shown = [&] { return layer ? canvases_.contains(*layer) : frame_.has_value(); };
  // "screen_error" ends a session: no picture comes after it.
  cv.wait_for(lock, timeout, [&] { return shown() || error_.has_value(); });
  if (!shown()) return std::nullopt;
  return layer ? canvases_.at(*layer) : *frame_;
}

ScreenViewerCounts ScreenViewer::counts() const {
  std::lock_guard lock(mu);
  return counts_;
}

std::optional<protocol::ScreenInfo> ScreenViewer::info() const {
  std::lock_guard lock(mu);
  return info_;
}

std::optional<protocol::ScreenError> ScreenViewer::error() const {
  std::lock_guard lock(mu);
  return error_;
}

std::optional<protocol::ScreenFrame> ScreenViewer::lastFrameHead() const {
  std::lock_guard lock(mu);
  return frameHead_;
}

}  // namespace service
