#include "screen/legacy_stream.hpp"

#include <chrono>

#include "capture/x_connection.hpp"
#include "i18n/i18n.hpp"
#include "protocol/message_type.hpp"
#include "screen/capture_retry.hpp"
#include "screen/jpeg_encoder.hpp"
#include "screen/scale_down.hpp"
#include "screen/screen_manager.hpp"
#include "screen/screen_session.hpp"
#include "screen/session_thread.hpp"

namespace agent::screen {

namespace asio = boost::asio;
namespace P = protocol;
using clock = std::chrono::steady_clock;

std::string captureErrorText(const base::Error& err) {
  if (err.is(capture::errWaylandOnly)) return i18n::T("scr.err.wayland");
  return err.text();
}

namespace {

std::int64_t millisSince(clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
}

// The next tick after `now` on the grid that `next` is on: ticks missed
// while a frame was being made are skipped, not made up.
clock::time_point nextTick(clock::time_point next, clock::time_point now, clock::duration period) {
  if (next > now) return next;
  return next + period * ((now - next) / period + 1);
}

class legacyStream {
 public:
  legacyStream(screenManager& m, std::shared_ptr<screenSession> s, openParams p)
      : m_(m),
        s_(std::move(s)),
        p_(p),
        retry_({times().RetryFirst, times().RetryMax, times().GiveUp}),
        display_(p.display) {}

  void run() {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / p_.fps);
    auto tick = clock::now() + period;
    for (;;) {
      if (!sleepUntil(s_->ctx, tick)) return;
      tick = nextTick(tick + period, clock::now(), period);
      if (!oneFrame()) return;
    }
  }

 private:
  const Timings::Screen& times() const { return m_.sender()->timings().ScreenTimes; }
  const session::sessionSwitches& switches() const { return m_.sender()->switches(); }

  // False when the stream ends.
  bool oneFrame() {
    const auto t0 = clock::now();
    auto& source = *s_->source;
    const int displays = source.NumDisplays();
    if (displays >= 1 && (display_ < 0 || display_ >= displays)) display_ = 0;
    const auto bounds = source.Bounds(display_);
    auto frame = source.Capture(display_);
    if (!frame) frame = source.Capture(display_);
    if (!frame) return failed(frame.error());
    if (retry_.Succeed() && degraded_) {
      if (switches().screenInputStatus && !sendStatus("")) return false;
      degraded_ = false;
    }
    const auto captureMs = millisSince(t0);

    const auto t1 = clock::now();
    const auto picture = scaleDown(*frame, p_.maxWidth);
    auto jpeg = encoder_.encode(picture, p_.quality);
    if (!jpeg) {
      sendError(i18n::T("scr.err.encode", jpeg.error().text()));
      return false;
    }
    P::ScreenFrame f;
    f.Type = P::TypeScreenFrame;
    f.SessionID = s_->id;
    f.Data.assign(jpeg->begin(), jpeg->end());
    f.EncodeMs = millisSince(t1);
    f.Width = picture.width();
    f.Height = picture.height();
    f.Seq = frames_ + 1;
    f.ScreenW = bounds.width();
    f.ScreenH = bounds.height();
    f.Codec = "mjpeg";
    f.CaptureMs = captureMs;
    // Encoded here, so that the link's thread only writes it.
    auto encoded = P::Marshal(f, P::TypeScreenFrame);
    if (!encoded) return false;
    auto sent =
        awaitOnLink(m_.sender()->executor(), s_->ctx, [cs = m_.sender(), ctx = s_->ctx, text = std::move(*encoded)]() {
          return cs->sendEncoded(ctx, text, P::TypeScreenFrame);
        });
    if (!sent) return false;
    ++frames_;
    return true;
  }

  bool failed(const base::Error& err) {
    const auto [delay, giveUp] = retry_.Fail(clock::now());
    const auto why = captureErrorText(err);
    m_.sender()->log().warn("ekran yakalanamadi, yeniden denenecek", "session", s_->id, "hata", why, "bekleme",
                            base::formatDuration(delay));
    if (giveUp) {
      sendError(i18n::T("scr.err.capture_gave_up", why));
      return false;
    }
    if (!degraded_ && switches().screenInputStatus && !sendStatus("capture_retry")) return false;
    if (!sleepUntil(s_->ctx, clock::now() + delay)) return false;
    degraded_ = true;
    return true;
  }

  bool sendStatus(const std::string& detail) {
    return awaitOnLink(m_.sender()->executor(), s_->ctx,
                       [m = &m_, ctx = s_->ctx, id = s_->id, detail]() {
                         return m->sendInputStatus(ctx, id, "degraded", 0, detail);
                       })
        .has_value();
  }

  void sendError(const std::string& text) {
    (void)awaitOnLink(m_.sender()->executor(), s_->ctx,
                      [m = &m_, ctx = s_->ctx, id = s_->id, text]() { return m->sendError(ctx, id, text); });
  }

  screenManager& m_;
  std::shared_ptr<screenSession> s_;
  openParams p_;
  captureRetry retry_;
  jpegEncoder encoder_;
  int display_;
  bool degraded_ = false;
  std::uint64_t frames_ = 0;
};

}  // namespace

void runLegacy(screenManager& m, const std::shared_ptr<screenSession>& s, openParams p) { legacyStream(m, s, p).run(); }

}  // namespace agent::screen
