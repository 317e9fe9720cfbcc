#pragma once
// The service's side of remote screens in the agent's tests: a link whose
// ack allows the screen, and a peer that opens and closes sessions and keeps
// what comes back.
#include <dirent.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "capture/frame.hpp"
#include "core_itest_util.hpp"
#include "fixtures/eventually.hpp"
#include "protocol/screen.hpp"
#include "screen/session_thread.hpp"
#include "service/picture.hpp"

namespace agent::testing {

namespace json = boost::json;

// Retries and the give-up shrunk to what a test waits for.
inline Options screenOptions() {
  Options o = pinnedOptions();
  o.timings.ScreenTimes.RetryFirst = 20ms;
  o.timings.ScreenTimes.RetryMax = 80ms;
  o.timings.ScreenTimes.GiveUp = 2s;
  return o;
}

inline linked linkScreens(Options o, std::optional<std::set<std::string>> features = std::nullopt) {
  service::Options so;
  protocol::AgentSettings settings;
  settings.AllowScreen = true;
  so.handshake.ack.Settings = settings;
  so.handshake.allowedFeatures = std::move(features);
  return connectAgent(std::move(o), so);
}

// The service's side of the screens of one link.
class screenPeer {
 public:
  explicit screenPeer(service::Connection& c) : c_(c) {}

  void open(const std::string& id, json::object fields = {}) {
    fields["type"] = "screen_open";
    fields["session_id"] = id;
    ASSERT_TRUE(c_.sendJSON(fields));
  }
  void close(const std::string& id) {
    ASSERT_TRUE(c_.sendJSON(json::object{{"type", "screen_close"}, {"session_id", id}}));
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return takeUntil(
        c_, [this](const service::Message& m) { take(m); }, done, timeout);
  }
  // Takes what arrives for `d`.
  void drain(std::chrono::milliseconds d) {
    until([] { return false; }, d);
  }
  bool awaitFrames(const std::string& id, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return until([&] { return frames[id].size() >= n; }, timeout);
  }

  std::map<std::string, std::vector<protocol::ScreenFrame>> frames;
  std::map<std::string, std::vector<std::string>> errors;
  std::map<std::string, std::vector<protocol::ScreenInputStatus>> statuses;
  std::vector<std::int64_t> pongs;

 private:
  void take(const service::Message& m) {
    if (m.type == "screen_frame") {
      protocol::ScreenFrame f;
      ASSERT_TRUE(base::json::decode(m.data, f)) << m.data.substr(0, 200);
      frames[f.SessionID].push_back(std::move(f));
    } else if (m.type == "screen_error") {
      protocol::ScreenError e;
      ASSERT_TRUE(base::json::decode(m.data, e)) << m.data;
      errors[e.SessionID].push_back(e.Message);
    } else if (m.type == "screen_input_status") {
      protocol::ScreenInputStatus st;
      ASSERT_TRUE(base::json::decode(m.data, st)) << m.data;
      statuses[st.SessionID].push_back(st);
    } else if (m.type == "screen_pong") {
      protocol::ScreenPong p;
      ASSERT_TRUE(base::json::decode(m.data, p)) << m.data;
      pongs.push_back(p.T);
    }
  }
  service::Connection& c_;
};

inline std::pair<int, int> jpegSize(const base::Bytes& data) {
  auto p = service::decodeJPEG(data);
  return p ? std::pair{p->width, p->height} : std::pair{-1, -1};
}

// The peak signal-to-noise ratio of a viewer's picture against a frame of
// the same size, over red, green and blue; 0 when the sizes differ.
inline double psnr(const service::Picture& a, const capture::Frame& b) {
  if (a.width == 0 || a.width != b.width() || a.height != b.height()) return 0;
  double se = 0;
  for (int y = 0; y < a.height; ++y) {
    const auto rb = b.row(y);
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.at(x, y)[c]) - double(rb[static_cast<std::size_t>(x) * 4 + c]);
        se += d * d;
      }
    }
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / (3.0 * a.width * a.height)));
}

// The published count of screen sessions reaches n within the wait.
inline bool screensActive(runningAgent& a, std::int64_t n) {
  return fixtures::eventually([&] { return a.agent().LastStatus().ScreenActive == n; }, 10s, 5ms);
}

// Screen session threads of this process, by the name they carry.
inline std::size_t screenThreads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name == screen::sessionThreadName;
    }
    ::closedir(d);
  }
  return n;
}

// Waits until no screen session thread is left; true when none is.
inline bool noScreenThreadWithin(std::chrono::milliseconds limit) {
  return fixtures::eventually([] { return screenThreads() == 0; }, limit, 10ms);
}

}  // namespace agent::testing
