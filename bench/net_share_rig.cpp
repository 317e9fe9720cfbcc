#include "net_share_rig.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/local_peer.hpp"

namespace bench::share {
namespace {

using namespace std::chrono_literals;

// Waits for `count` events starting with `want`; any other event of the
// network's start-up that tells of a failure ends the wait with its text.
base::Result<void> awaitNetEvents(fixtures::ChildProcess& agent, const std::string& want, int count) {
  static const char* const failures[] = {"quarno net baslatilamadi", "paylasim olusturulamadi", "dinlenemedi",
                                         "erisim hedefi cozulemedi"};
  for (int seen = 0; seen < count;) {
    auto line = agent.awaitJSON([](const boost::json::object& o) { return o.contains("net_event"); }, 60s);
    if (!line) return base::fail("waiting for \"" + want + "\": " + line.error().text());
    const std::string event(line->at("net_event").as_string());
    if (event.starts_with(want)) {
      ++seen;
      continue;
    }
    for (const char* f : failures)
      if (event.starts_with(f)) return base::fail(event);
  }
  return {};
}

}  // namespace

base::Result<fixtures::ChildProcess> startNetAgent(const std::filesystem::path& dir, const std::string& name,
                                                   const ShareLink& link, const std::vector<std::string>& place,
                                                   const std::vector<std::string>& netArgs) {
  const auto home = dir / name;
  std::filesystem::create_directories(home / "config");
  std::vector<std::string> args(place.begin(), place.end());
  args.insert(args.end(),
              {QN_AGENT_HOST_PATH, "--server", link.url, "--ca", link.caPath, "--net-key", (home / "wg.key").string()});
  args.insert(args.end(), netArgs.begin(), netArgs.end());
  const std::string program = args.front();
  args.erase(args.begin());
  return fixtures::ChildProcess::start({.program = program,
                                        .args = args,
                                        .env = {std::string("QUARNO_TOKEN=") + kBenchToken, "HOME=" + home.string(),
                                                "XDG_CONFIG_HOME=" + (home / "config").string()},
                                        .stderrPath = dir / (name + ".log")});
}

base::Result<ShareAgents> startShareAgents(const std::filesystem::path& dir, const ShareLink& link, SharedPorts shared,
                                           const AgentPlaces& places) {
  // Any grantee that is not a device lets in every other node of the stand-in.
  auto owner = startNetAgent(dir, "B", link, places.owner,
                             {"--net-share", "iperf=" + std::to_string(shared.iperf) + "/tcp@group:bench",
                              "--net-share", "echo=" + std::to_string(shared.echo) + "/tcp@group:bench"});
  if (!owner) return base::fail("agent B: " + owner.error().text());
  if (auto made = awaitNetEvents(*owner, "paylasim olusturuldu", 2); !made)
    return base::fail("agent B: " + made.error().text());

  // A starts once the shares exist, so its first map carries them. In a
  // namespace of its own every port is free; here the ports are picked free.
  auto iperfAccess = fixtures::freeLoopbackPort();
  auto echoAccess = fixtures::freeLoopbackPort();
  if (!iperfAccess || !echoAccess) return base::fail("no free loopback port");
  auto user = startNetAgent(dir, "A", link, places.user,
                            {"--net-access", "iperf=127.0.0.1:" + std::to_string(*iperfAccess), "--net-access",
                             "echo=127.0.0.1:" + std::to_string(*echoAccess)});
  if (!user) return base::fail("agent A: " + user.error().text());
  if (auto opened = awaitNetEvents(*user, "erisim: ", 2); !opened)
    return base::fail("agent A: " + opened.error().text());
  return ShareAgents{std::move(*owner), std::move(*user), *iperfAccess, *echoAccess};
}

base::Result<ShareRig> startShareRig(const std::filesystem::path& dir, SharedPorts shared) {
  auto standIn = startNetStandIn(dir);
  if (!standIn) return base::fail(standIn.error());
  auto agents = startShareAgents(dir, {standIn->url, standIn->caPath}, shared);
  if (!agents) return base::fail(agents.error());
  return ShareRig{std::move(*standIn), std::move(*agents)};
}

}  // namespace bench::share
