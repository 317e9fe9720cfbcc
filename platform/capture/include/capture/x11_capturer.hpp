#pragma once
// The screen of an X server as a Capturer: the RandR monitors (the primary
// first, at most kMaxDisplays), else the whole root window, captured with
// MIT-SHM when the server shares a segment with us and with plain GetImage
// otherwise. Method answers "x11shm" or "x11" accordingly.
//
// One XCB connection per capturer, made on first use and after a failure:
// a server that goes away gives capture errors, and a later call connects
// again. Without DISPLAY there are 0 displays. Every wait on the server is
// bounded by `roundTrip`; a missed one fails the call and drops the connection.
#include <chrono>
#include <memory>

#include "capture/capturer.hpp"
#include "capture/x_connection.hpp"

namespace capture {

struct X11Timings {
  std::chrono::milliseconds roundTrip;  // the longest wait for one answer of the X server
};

std::shared_ptr<Capturer> makeX11Capturer(X11Timings timings, XEndpoint where = XEndpoint::fromEnvironment());

}  // namespace capture
