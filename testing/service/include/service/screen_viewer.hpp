#pragma once
// The service's view of one screen session: what the hosted service's viewer
// would show. It takes the session's messages as they come off a link
// ("screen_info", "screen_error", "screen_frame" and tile messages of kind 6)
// and keeps
//   - the last "screen_frame" picture, decoded;
//   - one canvas per layer of the tile stream: a layer update's parts are
//     held until its last part, then its JPEG, PNG and solid rectangles are
//     painted together, so a picture never shows half an update;
//   - counts of what arrived and of what it refused: tile messages that do
//     not decode (a rectangle outside its canvas among them), payloads that
//     do not decode or whose size is not their rectangle's, parts that belong
//     to no update in progress.
// All methods may be called from any thread.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "protocol/screen.hpp"
#include "protocol/screen2_wire.hpp"
#include "service/picture.hpp"
#include "service/service.hpp"

namespace service {

struct ScreenViewerCounts {
  std::uint64_t frames = 0;          // "screen_frame" messages shown
  std::uint64_t parts = 0;           // tile messages taken
  std::uint64_t updates = 0;         // layer updates painted
  std::uint64_t refusedOutside = 0;  // tile messages with a rectangle outside their canvas
  std::uint64_t refusedPayload = 0;  // rectangles or frames whose picture does not decode or fit
  std::uint64_t refusedMessage = 0;  // other tile messages or frames that do not decode
  std::uint64_t droppedParts = 0;    // parts of no update in progress (or of one already refused)

  friend bool operator==(const ScreenViewerCounts&, const ScreenViewerCounts&) = default;
};

class ScreenViewer {
 public:
  // Messages of other sessions and tile messages of other streams are not taken.
  ScreenViewer(std::string sessionID, std::uint64_t streamID);

  const std::string& sessionID() const { return sessionID_; }
  std::uint64_t streamID() const { return streamID_; }

  // Whether `m` belongs to this session: a text message of a type above
  // naming it, or a kind-6 frame of its stream.
  bool wants(const Message& m) const;
  // Takes one message; false when it is not of this session.
  bool feed(const Message& m);
  // Takes the next message of this session from the link, waiting up to
  // `timeout`; other messages stay for other readers.
  base::Result<void> pump(Connection& conn, Millis timeout);

  std::optional<Picture> frame() const;
  std::optional<Picture> canvas(int layer) const;
  // Waits until frame() (layer absent) or canvas(layer) exists, or until the
  // session has ended with "screen_error".
  std::optional<Picture> awaitPicture(std::optional<int> layer, Millis timeout) const;

  ScreenViewerCounts counts() const;
  std::optional<protocol::ScreenInfo> info() const;
  std::optional<protocol::ScreenError> error() const;
  std::optional<protocol::ScreenFrame> lastFrameHead() const;  // the last frame's fields, `Data` left empty

 private:
  struct Pending {
    std::uint32_t seq = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::size_t bytes = 0;
    std::vector<protocol::Screen2Rect> rects;
  };

  void takeText(const Message& m);
  void takeScreen2(base::ByteView frame);
  void paint(int layer, std::uint16_t width, std::uint16_t height, const std::vector<protocol::Screen2Rect>& rects);

  const std::string sessionID_;
  const std::uint64_t streamID_;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  ScreenViewerCounts counts_;
  std::optional<Picture> frame_;
  std::map<int, Picture> canvases_;
  std::map<int, Pending> pending_;  // per layer, an update whose last part has not come
  std::optional<protocol::ScreenInfo> info_;
  std::optional<protocol::ScreenError> error_;
  std::optional<protocol::ScreenFrame> frameHead_;
};

}  // namespace service
