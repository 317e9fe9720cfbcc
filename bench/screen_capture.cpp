// The remote screen's legacy stream on Xvfb at 1920x1080 and 2880x1800:
// (1) each step of one frame timed on its own (median and p95 of RUNS):
//     the capture with MIT-SHM and with plain GetImage (a second Xvfb without
//     the extension), both including the copy into a fresh frame; that copy
//     alone and a plain memcpy of the same size (into a fresh, a reused and
//     a freshly mapped buffer: the last pays a page fault a page); scaleDown
//     to the stream's width; one JPEG encode at the stream's quality; and
//     the three one frame after another on a thread of their own;
// (2) the stream end to end: the stand-in in this process, the agent
//     (quarno-agent-host) on the screen as a child, one "mjpeg" session at
//     FPS frames/s on a full-screen animation, over SECONDS: frames/s, KiB/s
//     and the agent's CPU per frame.
// Targets: at 1080p at least 0.95 of the asked rate; at each size the
// agent's CPU per frame at most twice the steps of one frame measured in (1)
// (capture with its copy, scaleDown where it applies, encode). A size that
// misses one is profiled with perf for PROFILE seconds more of the stream.
//
//   bench_screen_capture [--runs N (60)] [--seconds N (10)] [--fps N (30)]
//                        [--quality N (55)] [--profile N (5)] [--no-profile]
//                        [--agent-env "NAME=VALUE …" (none; e.g. the allocator's MALLOC_*)]
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_flags.hpp"
#include "capture/x11_capturer.hpp"
#include "fixtures/temp_dir.hpp"
#include "screen_animation.hpp"
#include "screen_ops.hpp"
#include "screen_stream.hpp"

namespace {

using namespace std::chrono_literals;

struct Settings {
  int runs = 60;
  int seconds = 10;
  int fps = 30;
  int quality = 55;
  int profileSeconds = 5;
  bool profile = true;
  std::string agentEnv;
  int maxWidth = 1600;
};

int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A screen of the size with frame 0 of the animation on it, and its animation.
struct Screen {
  std::optional<fixtures::Xvfb> xv;
  std::unique_ptr<bench::ScreenAnimation> animation;
};

base::Result<Screen> startScreen(int w, int h, std::vector<std::string> without) {
  auto xv = fixtures::Xvfb::start({.width = w, .height = h, .withoutExtensions = std::move(without)});
  if (!xv) return base::fail("Xvfb: " + xv.error().text());
  Screen s;
  s.xv.emplace(std::move(*xv));
  auto a = bench::ScreenAnimation::start(*s.xv, w, h);
  if (!a) return base::fail(a.error());
  s.animation = std::move(*a);
  return s;
}

std::shared_ptr<capture::Capturer> capturerOf(const fixtures::Xvfb& xv) {
  return capture::makeX11Capturer({2s}, capture::XEndpoint{.display = xv.display()});
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void printStream(const bench::StreamFigures& f, double floor, bool is1080p, int fps) {
  std::printf("  frames %d in %.2f s: %.2f frames/s, %.0f KiB/s (%.1f KiB a frame), pictures %dx%d of a %dx%d screen\n",
              f.frames, f.seconds, f.fps(), f.kibPerSecond(), f.frames ? f.bytes / 1024 / f.frames : 0.0, f.width,
              f.height, f.screenW, f.screenH);
  std::printf(
      "  agent CPU %.2f s: %.2f ms a frame (%.2fx the floor); its capture_ms %.0f, encode_ms %.0f (medians); RSS %ld "
      "KiB\n",
      f.agentCPU, f.cpuMsPerFrame(), floor > 0 ? f.cpuMsPerFrame() / floor : 0.0, f.captureMs, f.encodeMs, f.agentKiB);
  if (is1080p)
    std::printf("  target frames/s >= %.2f: %s (%.2f)\n", 0.95 * fps, verdict(f.fps() >= 0.95 * fps), f.fps());
  std::printf("  target CPU a frame <= 2 x floor = %.2f ms: %s (%.2f)\n", 2 * floor,
              verdict(f.cpuMsPerFrame() <= 2 * floor), f.cpuMsPerFrame());
  std::fflush(stdout);
}

void runSize(int w, int h, const Settings& s, const std::filesystem::path& dir) {
  std::printf("\n== %dx%d\n", w, h);
  auto shm = startScreen(w, h, {});
  if (!shm) {
    std::printf("  skipped: %s\n", shm.error().text().c_str());
    return;
  }
  std::string shmMethod, plainMethod;
  auto source = capturerOf(*shm->xv);
  auto shmCapture = bench::timeCapture(*source, s.runs, shmMethod);
  bench::OpTimes plainCapture;
  {
    auto plain = startScreen(w, h, {"MIT-SHM"});
    if (!plain) {
      plainCapture.error = plain.error().text();
    } else {
      auto plainSource = capturerOf(*plain->xv);
      plainCapture = bench::timeCapture(*plainSource, s.runs, plainMethod);
    }
  }
  auto frame = source->Capture(0);
  if (!frame) {
    std::printf("  capture failed: %s\n", frame.error().text().c_str());
    return;
  }
  shmCapture.name = shmMethod + " " + shmCapture.name;
  plainCapture.name = plainMethod + " " + plainCapture.name;
  const int maxWidth = std::min(s.maxWidth, w);
  std::printf("steps of one frame (frame 0 of the animation on the screen):\n");
  bench::printOp(shmCapture);
  bench::printOp(plainCapture);
  const auto steps = bench::timeFrameSteps(*frame, maxWidth, s.quality, s.runs);
  for (const auto* t : steps.all()) bench::printOp(*t);
  bench::printOp(bench::timeFramesOnAThread(*source, maxWidth, s.quality, s.runs));

  // The floor of one frame: what the stream must do for it, each step at its median.
  double floor = bench::medianOf(shmCapture) + bench::medianOf(steps.encode);
  if (steps.scale) floor += bench::medianOf(*steps.scale);
  std::printf("  floor of one frame (capture %s%s + encode): %.2f ms\n", shmMethod.c_str(),
              steps.scale ? " + scaleDown" : "", floor);

  const bench::StreamRequest req{.fps = s.fps,
                                 .quality = s.quality,
                                 .maxWidth = maxWidth,
                                 .seconds = s.seconds,
                                 .profileSeconds = s.profile ? s.profileSeconds : 0,
                                 .agentEnv = s.agentEnv};
  const bool is1080p = w == 1920 && h == 1080;
  std::printf(
      "\nlegacy stream, mjpeg at %d fps, quality %d, max width %d, full-screen animation at %d fps, %d s%s%s:\n", s.fps,
      s.quality, maxWidth, s.fps, s.seconds, s.agentEnv.empty() ? "" : ", agent with ", s.agentEnv.c_str());
  std::fflush(stdout);
  source.reset();
  shm->animation->run(s.fps);
  const auto f = bench::measureStream(
      *shm->xv, req, dir / (std::to_string(w) + "x" + std::to_string(h)), [&](const bench::StreamFigures& got) {
        printStream(got, floor, is1080p, s.fps);
        const bool met = (!is1080p || got.fps() >= 0.95 * s.fps) && got.cpuMsPerFrame() <= 2 * floor;
        return !met;
      });
  std::printf("  animation frames drawn: %llu\n", static_cast<unsigned long long>(shm->animation->drawn()));
  shm->animation->stop();
  if (!f.error.empty()) std::printf("  failed: %s\n", f.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bench::parseFlags(argc, argv,
                    {.counts = {{"--runs", &s.runs},
                                {"--seconds", &s.seconds},
                                {"--fps", &s.fps},
                                {"--quality", &s.quality},
                                {"--profile", &s.profileSeconds}},
                     .texts = {{"--agent-env", &s.agentEnv}},
                     .offs = {{"--no-profile", &s.profile}}});
  s.fps = std::min(s.fps, 30);
  s.quality = std::min(s.quality, 100);
  std::printf("nproc %ld, affinity %d CPUs, load average %s\n", ::sysconf(_SC_NPROCESSORS_ONLN), affinityCount(),
              loadAverage().c_str());
  auto dir = fixtures::TempDir::create("quarno-bench-screen");
  if (!dir) {
    std::fprintf(stderr, "bench_screen_capture: %s\n", dir.error().text().c_str());
    return 1;
  }
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{2880, 1800}}) runSize(w, h, s, dir->path());
  return 0;
}
