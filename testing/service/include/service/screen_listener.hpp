#pragma once
// A loopback HTTP port that shows the newest agent's screen to a person, the
// way the hosted service's screen page would:
//
//   GET  /            a page with the screen, refreshed live (its query is
//                     passed on to /frame.png)
//   GET  /frame.png?mode=mjpeg|screen2&display=N&fps=F&quality=Q&max_width=W&layer=L
//                     the current picture as PNG (curl -o shot.png ...)
//   GET  /info        the session as JSON: the last "screen_info" and
//                     "screen_error", counts of frames, parts and updates,
//                     and what the viewer refused
//   POST /close       sends "screen_close"
//
// One session at a time: the first /frame.png opens it ("screen_open") on the
// newest link; a later one with other values, or after that link or the
// session ("screen_error") has ended, closes it and opens another. Absent values are sent as 0 (the agent's defaults),
// the mode as "mjpeg". In "mjpeg" (and any other legacy mode) the picture is the last "screen_frame"; in "screen2" it
// is the canvas of layer L (default 0). Until the session has a first picture the request waits, at most `pictureWait`
// and not past a "screen_error", then answers 503. The messages are read by service::ScreenViewer.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "service/service.hpp"

namespace service {

class ScreenListener {
 public:
  // `server` must outlive the listener.
  static base::Result<std::unique_ptr<ScreenListener>> start(Server& server, const std::string& listen,
                                                             Millis pictureWait = Millis(10'000));
  // Closes the open session (when its link still runs).
  ~ScreenListener();
  ScreenListener(const ScreenListener&) = delete;
  ScreenListener& operator=(const ScreenListener&) = delete;

  std::string address() const;  // "127.0.0.1:PORT"
  std::string url() const;      // "http://127.0.0.1:PORT/"

  struct Impl;

 private:
  explicit ScreenListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service
