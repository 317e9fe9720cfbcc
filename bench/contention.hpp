#pragma once
// The quiet and the loaded figures of one run. A benchmark pins itself first
// thing, and with it every peer it starts and every thread of its own, to a
// set of cores; it then measures once with nothing of its own beside them and
// once more with busy processes spinning on the same cores, started and
// stopped here so that the loaded figures repeat from run to run. A desktop
// program always shares its cores: the second pass shows what that costs.
//
//   --cores LIST   the cores, as "4-7" or "0,2,5-6" (default: the last 4 this process may run on)
//   --contend N    busy processes for the second pass (default: one per core; 0: the quiet pass only)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fixtures/busy_load.hpp"
#include "fixtures/core_set.hpp"

namespace bench {

struct Contention {
  fixtures::CoreSet cores;
  int spinners = 0;            // for the second pass; 0 runs the quiet pass only
  bool spinnersGiven = false;  // --contend was on the command line
};

// --cores and --contend from the command line; other flags are left to the caller.
inline base::Result<Contention> parseContention(int argc, char** argv) {
  Contention c;
  c.cores = fixtures::lastAllowedCores(4);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--cores") {
      auto cores = fixtures::parseCoreList(argv[i + 1]);
      if (!cores) return base::fail("--cores: " + cores.error().text());
      c.cores = std::move(*cores);
    } else if (flag == "--contend") {
      char* end = nullptr;
      const long n = std::strtol(argv[i + 1], &end, 10);
      if (end == argv[i + 1] || *end != '\0' || n < 0 || n > 256)
        return base::fail(std::string("--contend: \"") + argv[i + 1] + "\" is not a count from 0 to 256");
      c.spinners = static_cast<int>(n);
      c.spinnersGiven = true;
    }
  }
  if (!c.spinnersGiven) c.spinners = static_cast<int>(c.cores.size());
  return c;
}

// Pins the calling thread, which must be the program's first, before it starts anything.
inline base::Result<void> pinBench(const Contention& c) { return fixtures::pinCallingThread(c.cores); }

// One pass of the measurements: its heading, and how many spinners run through it.
struct Pass {
  std::string title;
  int spinners = 0;
};

inline std::vector<Pass> passesOf(const Contention& c) {
  const std::string on = "cores " + fixtures::coreListText(c.cores);
  std::vector<Pass> passes{{"Quiet: nothing else of ours on " + on, 0}};
  if (c.spinners > 0)
    passes.push_back({"Contended: " + std::to_string(c.spinners) + " busy process" + (c.spinners == 1 ? "" : "es") +
                          " spinning on " + on,
                      c.spinners});
  return passes;
}

// Runs `measure` once per pass, with the pass's spinners running; they are
// stopped when it returns or throws. A load that cannot start skips its pass.
template <class Measure>
void forEachPass(const Contention& c, Measure&& measure) {
  for (const auto& pass : passesOf(c)) {
    std::printf("\n==== %s\n\n", pass.title.c_str());
    std::fflush(stdout);
    auto load = fixtures::BusyLoad::start(pass.spinners);
    if (!load) {
      std::printf("the busy processes did not start: %s\n", load.error().text().c_str());
      continue;
    }
    measure(pass);
    load->stop();
    std::fflush(stdout);
  }
}

}  // namespace bench
