#include "update_args.hpp"

#include "timing_list.hpp"

namespace {

base::Duration agent::Timings::*timingField(std::string_view name) {
  if (name == "first") return &agent::Timings::UpdateFirst;
  if (name == "every") return &agent::Timings::UpdateEvery;
  if (name == "fetch") return &agent::Timings::UpdateFetch;
  if (name == "download") return &agent::Timings::UpdateDownload;
  if (name == "idle") return &agent::Timings::UpdateIdleMax;
  if (name == "poll") return &agent::Timings::UpdateIdlePoll;
  if (name == "watch") return &agent::Timings::UpdateWatch;
  return nullptr;
}

}  // namespace

std::span<const FlagInfo> updateFlags() {
  static constexpr FlagInfo flags[] = {
      {"--update-keys", "K1,K2", "public keys that sign manifests (base64), in place of the\nbuilt-in ones"},
      {"--update-timings", "N=D,...",
       "update timings by name: first, every, fetch, download, idle,\npoll, watch (Go durations: 200ms, 2s)"},
      {"--check-update", "now|quiet", "one forced check at start; prints its result as a JSON line\nand exits"},
      {"--update-sessions-file", "PATH", "the file's number is added to the open sessions that hold an\nupdate back"},
      {"--report-fds", "", "prints the open descriptors at start ({\"fds\":[0,1,2]})"},
      {"--exit-after-watch-if", "V",
       "when this host's version is V: exit with status 3 right after\nthe update watch at start, before any "
       "connection"},
  };
  return flags;
}

base::Result<bool> parseUpdateFlag(std::string_view flag, const std::string& value, UpdateArgs& out) {
  if (flag == "--report-fds") {
    out.reportFds = true;
  } else if (flag == "--update-keys") {
    out.keys = splitList(value);
  } else if (flag == "--update-timings") {
    auto list = parseTimingList(flag, value, [](std::string_view name) { return timingField(name) != nullptr; });
    if (!list) return base::fail(std::move(list.error()));
    out.timings = std::move(*list);
  } else if (flag == "--check-update") {
    if (value != "now" && value != "quiet") return base::fail("--check-update now ya da quiet olmali: " + value);
    out.check = value;
  } else if (flag == "--update-sessions-file") {
    out.sessionsFile = value;
  } else if (flag == "--exit-after-watch-if") {
    out.exitAfterWatchIf = value;
  } else {
    return false;
  }
  return true;
}

void applyUpdateTimings(const UpdateArgs& args, agent::Timings& t) {
  for (const auto& [name, d] : args.timings) t.*timingField(name) = d;
}
