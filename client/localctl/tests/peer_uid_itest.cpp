// The uid rule of the control socket, with one end of the connection run as
// uid 65534 through setpriv: a peer of another user is refused before it is
// asked anything, and a socket this user may not open reads as ErrDenied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures/child_process.hpp"
#include "localctl/client.hpp"
#include "localctl/errors.hpp"
#include "probe_outcome.hpp"
#include "run_coro.hpp"
#include "socket_dir_test.hpp"

namespace localctl::testing {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

class CtlPeerUidTest : public SocketDirTest {
 protected:
  void SetUp() override {
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing (util-linux)";
    if (::geteuid() != 0) GTEST_SKIP() << "switching to uid 65534 needs root";
    SocketDirTest::SetUp();
    // The other user must reach the folder; what it may do inside is the test's choice.
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
  }

  // The probe as uid 65534 with these arguments.
  base::Result<fixtures::ChildProcess> asNobody(std::vector<std::string> args) {
    std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", QN_LOCALCTL_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    return fixtures::ChildProcess::start({.program = kSetpriv, .args = std::move(all), .env = {"PATH=/usr/bin:/bin"}});
  }

  // What a call or find of the probe printed.
  ProbeOutcome outcome(std::vector<std::string> args) {
    ProbeOutcome out;
    auto probe = asNobody(std::move(args));
    EXPECT_TRUE(probe) << probe.error().text();
    if (!probe) return out;
    auto line = probe->readLine(10s);
    EXPECT_TRUE(line) << line.error().text();
    if (line) {
      EXPECT_TRUE(base::json::decode(*line, out)) << *line;
    }
    EXPECT_EQ(probe->wait(10s).value_or(-1), 0);
    return out;
  }
};

TEST_F(CtlPeerUidTest, APeerOfAnotherUserIsRefusedAndKeptAsTheFailure) {
  const std::string folder = path("nobody");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const std::string sock = folder + "/ctl.sock";
  auto peer = asNobody({"serve", sock, R"({"ok":true,"pid":1})"});
  ASSERT_TRUE(peer) << peer.error().text();
  auto ready = peer->readLine(10s);
  ASSERT_TRUE(ready) << ready.error().text();
  ASSERT_EQ(*ready, "ready");

  auto reply = runToEnd(Call(Endpoint{sock, false}, Request{.Op = "status"}, kShortTimings));
  ASSERT_TRUE(reply.err);
  EXPECT_TRUE(reply.err->is(ErrUntrustedPeer));
  EXPECT_EQ(reply.err->text(), "kontrol soketindeki surec guvenilir degil: uid 65534");
  EXPECT_FALSE(reply.response.Ok);

  ScopedCandidatesForTest scoped({{sock, false}});
  auto found = runToEnd(Find(kShortTimings));
  EXPECT_FALSE(found.endpoint);
  ASSERT_TRUE(found.err);
  EXPECT_EQ(found.err->text(), sock + ": kontrol soketindeki surec guvenilir degil: uid 65534");
}

TEST_F(CtlPeerUidTest, ASocketThisUserMayNotOpenIsDenied) {
  const std::string sock = path("ctl.sock");
  auto peer = startPeer(sock, {.chunks = {R"({"ok":true})"}});
  ASSERT_TRUE(peer);
  ASSERT_EQ(::chmod(sock.c_str(), 0600), 0);

  auto call = outcome({"call", sock});
  EXPECT_FALSE(call.Found);
  EXPECT_TRUE(call.Denied);
  EXPECT_EQ(call.Error, "erisim reddedildi: dial unix " + sock + ": connect: permission denied");

  auto find = outcome({"find", sock});
  EXPECT_TRUE(find.Denied);
  EXPECT_EQ(find.Error, sock + ": erisim reddedildi: dial unix " + sock + ": connect: permission denied");
  EXPECT_EQ(peer->accepted(), 0);
}

TEST_F(CtlPeerUidTest, ASocketBehindAFolderThisUserCannotEnterIsNotThere) {
  const std::string locked = path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  auto peer = startPeer(locked + "/ctl.sock", {.chunks = {R"({"ok":true})"}});
  ASSERT_TRUE(peer);

  auto find = outcome({"find", locked + "/ctl.sock"});
  EXPECT_FALSE(find.Found);
  EXPECT_EQ(find.Error, "");
  EXPECT_EQ(peer->accepted(), 0);
}

TEST_F(CtlPeerUidTest, AnotherUsersOwnPeerIsTrustedByThatUser) {
  // The rule is "this user or root", not "root only": the probe, as 65534,
  // reaches a 65534 peer and a root peer alike.
  const std::string folder = path("nobody");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string own = folder + "/own.sock";
  auto ownPeer = asNobody({"serve", own, R"({"ok":true})"});
  ASSERT_TRUE(ownPeer) << ownPeer.error().text();
  ASSERT_EQ(ownPeer->readLine(10s).value_or(""), "ready");
  const std::string rootSock = path("root.sock");
  auto rootPeer = startPeer(rootSock, {.chunks = {R"({"ok":true})"}});
  ASSERT_TRUE(rootPeer);
  ASSERT_EQ(::chmod(rootSock.c_str(), 0666), 0);

  for (const std::string& sock : {own, rootSock}) {
    auto call = outcome({"call", sock});
    EXPECT_TRUE(call.Found) << sock;
    EXPECT_EQ(call.Error, "") << sock;
  }
}

}  // namespace
}  // namespace localctl::testing
