#include "capture/x11_capturer.hpp"

#include <xcb/shm.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sprintf.hpp"
#include "capture/pixels.hpp"
#include "pixel_rows.hpp"
#include "shm_segment.hpp"
#include "x11_screen_info.hpp"

namespace capture {
namespace {

constexpr std::uint32_t kAllPlanes = ~0u;
constexpr int kPlainBandBytes = 256 * 1024;

class X11Capturer final : public Capturer {
 public:
  X11Capturer(X11Timings timings, XEndpoint where) : timings_(timings), where_(std::move(where)) {}

  DisplayRect Bounds(int display) override {
    std::lock_guard lock(mu_);
    auto list = displays();
    if (!list || display < 0 || display >= static_cast<int>(list->size())) return {};
    return (*list)[static_cast<std::size_t>(display)];
  }

  int NumDisplays() override {
    std::lock_guard lock(mu_);
    auto list = displays();
    return list ? static_cast<int>(list->size()) : 0;
  }

  base::Result<Frame> Capture(int display) override {
    std::lock_guard lock(mu_);
    auto list = displays();
    if (!list) return std::unexpected(list.error());
    if (display < 0 || display >= static_cast<int>(list->size()))
      return base::fail(base::sprintf("gecersiz ekran: %d", display));
    if (!state_->format) return std::unexpected(state_->format.error());
    // Monitors may reach past the root window (a virtual one set by hand); only what the root holds is there.
    const xcb_screen_t* screen = state_->conn.screen();
    DisplayRect r = (*list)[static_cast<std::size_t>(display)];
    r = DisplayRect{std::max(r.x0, 0), std::max(r.y0, 0), std::min<int>(r.x1, screen->width_in_pixels),
                    std::min<int>(r.y1, screen->height_in_pixels)};
    if (r.width() <= 0 || r.height() <= 0) return base::fail(base::sprintf("ekran %d X ekraninin disinda", display));
    auto frame = state_->shmPresent && !state_->shmFailed ? grabShared(r) : grabPlain(r);
    dropIfBroken();
    return frame;
  }

  std::optional<std::string> Method() override {
    std::lock_guard lock(mu_);
    if (!ready()) return "x11";
    return state_->shmPresent && !state_->shmFailed ? "x11shm" : "x11";
  }

  void Close() override {
    std::lock_guard lock(mu_);
    state_.reset();
  }

 private:
  // What one connection knows; dropped with it.
  struct State {
    XConnection conn;
    bool monitors = false;
    bool shmPresent = false;
    bool shmFailed = false;  // no segment attaches (another host, IPC namespace or user): plain GetImage
    base::Result<XPixelFormat> format;
    std::optional<ShmSegment> shm;
  };

  // Connected, with the server's facts read and its pending events drained.
  base::Result<void> ready() {
    if (state_) {
      auto drained = state_->conn.drainEvents();
      dropIfBroken();
      if (drained) return {};
    }
    auto conn = XConnection::open(where_, timings_.roundTrip);
    if (!conn) return std::unexpected(conn.error());
    auto monitors = hasRandrMonitors(*conn);
    if (!monitors) return std::unexpected(monitors.error());
    auto shm = conn->extension(&xcb_shm_id);
    if (!shm) return std::unexpected(shm.error());
    auto format = rootPixelFormat(*conn);
    state_.emplace(State{.conn = std::move(*conn),
                         .monitors = *monitors,
                         .shmPresent = (*shm)->present != 0,
                         .shmFailed = false,
                         .format = std::move(format),
                         .shm = std::nullopt});
    return {};
  }

  base::Result<std::vector<DisplayRect>> displays() {
    if (auto r = ready(); !r) return std::unexpected(r.error());
    auto list = listDisplays(state_->conn, state_->monitors);
    dropIfBroken();
    return list;
  }

  base::Result<Frame> grabShared(const DisplayRect& r) {
    const XPixelFormat& format = *state_->format;
    const auto size = static_cast<std::size_t>(format.stride(r.width())) * static_cast<std::size_t>(r.height());
    if (!state_->shm || state_->shm->size() < size) {
      if (state_->shm) state_->shm->detachFrom(state_->conn);
      state_->shm.reset();
      auto seg = ShmSegment::attach(state_->conn, size);
      if (!seg) {
        if (state_->conn.broken()) return std::unexpected(seg.error());
        state_->shmFailed = true;
        return grabPlain(r);
      }
      state_->shm.emplace(std::move(*seg));
    }
    auto reply = state_->conn.await<xcb_shm_get_image_reply_t>(xcb_shm_get_image(
        state_->conn.get(), state_->conn.screen()->root, static_cast<std::int16_t>(r.x0),
        static_cast<std::int16_t>(r.y0), static_cast<std::uint16_t>(r.width()), static_cast<std::uint16_t>(r.height()),
        kAllPlanes, XCB_IMAGE_FORMAT_Z_PIXMAP, state_->shm->id(), 0));
    if (!reply) {
      if (state_->conn.broken()) return std::unexpected(reply.error());
      // The server refused the segment itself: plain requests from now on, if they work.
      auto plain = grabPlain(r);
      if (plain) state_->shmFailed = true;
      return plain;
    }
    const std::size_t have = std::min<std::size_t>((*reply)->size, state_->shm->size());
    return macPixelsToRGBA(state_->shm->bytes(have), r.width(), r.height(), format.stride(r.width()), format.order);
  }

  // In bands, all asked for at once: the server answers each as it can, and
  // XCB's buffer for one answer stays small (a whole 1080p screen in one
  // reply costs a fresh 8 MB allocation, and its page faults, every time).
  base::Result<Frame> grabPlain(const DisplayRect& r) {
    const XPixelFormat& format = *state_->format;
    xcb_connection_t* c = state_->conn.get();
    const int stride = format.stride(r.width());
    const int bandRows = std::max(1, kPlainBandBytes / stride);
    std::vector<xcb_get_image_cookie_t> bands;
    for (int y = 0; y < r.height(); y += bandRows)
      bands.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, state_->conn.screen()->root,
                                    static_cast<std::int16_t>(r.x0), static_cast<std::int16_t>(r.y0 + y),
                                    static_cast<std::uint16_t>(r.width()),
                                    static_cast<std::uint16_t>(std::min(bandRows, r.height() - y)), kAllPlanes));
    const std::size_t rowBytes = static_cast<std::size_t>(r.width()) * 4;
    std::vector<std::uint8_t> out(rowBytes * static_cast<std::size_t>(r.height()));
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const int y = static_cast<int>(i) * bandRows;
      const int rows = std::min(bandRows, r.height() - y);
      auto reply = state_->conn.await<xcb_get_image_reply_t>(bands[i]);
      base::Result<void> ok = reply ? checkPixelData(xcb_get_image_data_length(reply->get()), r.width(), rows, stride)
                                    : std::unexpected(reply.error());
      if (!ok) {
        for (std::size_t rest = i + 1; rest < bands.size(); ++rest) xcb_discard_reply(c, bands[rest].sequence);
        return std::unexpected(ok.error());
      }
      convertRows(xcb_get_image_data(reply->get()), r.width(), rows, static_cast<std::size_t>(stride), format.order,
                  out.data() + static_cast<std::size_t>(y) * rowBytes);
    }
    return Frame::adopt(r.width(), r.height(), static_cast<int>(rowBytes), std::move(out));
  }

  void dropIfBroken() {
    if (state_ && state_->conn.broken()) state_.reset();
  }

  const X11Timings timings_;
  const XEndpoint where_;
  std::mutex mu_;
  std::optional<State> state_;
};

}  // namespace

std::shared_ptr<Capturer> makeX11Capturer(X11Timings timings, XEndpoint where) {
  return std::make_shared<X11Capturer>(timings, std::move(where));
}

}  // namespace capture
