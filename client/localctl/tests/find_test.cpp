// Finding a running agent among the candidate sockets, injected by the test.
#include <gtest/gtest.h>

#include <string>

#include "localctl/client.hpp"
#include "localctl/errors.hpp"
#include "run_coro.hpp"
#include "socket_dir_test.hpp"

namespace localctl::testing {
namespace {

class CtlFindTest : public SocketDirTest {
 protected:
  Endpoint user() const { return {path("user.sock"), false}; }
  Endpoint system() const { return {path("system.sock"), true}; }

  std::unique_ptr<CtlPeer> startPeer(const Endpoint& at, std::string reply) {
    return SocketDirTest::startPeer(at.Path, {.chunks = {std::move(reply)}});
  }

  Found find() {
    ScopedCandidatesForTest scoped({user(), system()});
    return runToEnd(Find(kShortTimings));
  }
};

TEST_F(CtlFindTest, TheUserSocketAnswersAndTheSystemSocketIsNotAsked) {
  auto userPeer = startPeer(user(), R"({"ok":true,"pid":11,"version":"1.0"})");
  auto systemPeer = startPeer(system(), R"({"ok":true,"pid":22,"service":true})");
  auto found = find();
  ASSERT_FALSE(found.err) << found.err->text();
  ASSERT_TRUE(found.endpoint);
  EXPECT_EQ(*found.endpoint, user());
  ASSERT_TRUE(found.response);
  EXPECT_EQ(found.response->PID, 11);
  EXPECT_EQ(userPeer->requests(), std::vector<std::string>{R"({"op":"status"})"});
  EXPECT_EQ(systemPeer->accepted(), 0);
}

TEST_F(CtlFindTest, AFailingCandidateIsKeptOnlyWhenNoneAnswers) {
  ASSERT_TRUE(makeStaleSocket(user().Path));
  auto systemPeer = startPeer(system(), R"({"ok":true,"service":true})");
  auto found = find();
  ASSERT_FALSE(found.err) << found.err->text();
  ASSERT_TRUE(found.endpoint);
  EXPECT_EQ(*found.endpoint, system());
  EXPECT_TRUE(found.response->Service);

  systemPeer.reset();  // removes its socket
  auto none = find();
  EXPECT_FALSE(none.endpoint);
  EXPECT_FALSE(none.response);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->text(), user().Path + ": dial unix " + user().Path + ": connect: connection refused");
}

TEST_F(CtlFindTest, TheFirstFailureIsTheOneKept) {
  auto userPeer = startPeer(user(), R"({"ok":false,"error":"yetkisiz","code":"denied"})");
  ASSERT_TRUE(makeStaleSocket(system().Path));
  auto found = find();
  EXPECT_FALSE(found.endpoint);
  ASSERT_TRUE(found.err);
  EXPECT_EQ(found.err->text(), user().Path + ": erisim reddedildi: yetkisiz");
  EXPECT_TRUE(found.err->is(ErrDenied));
}

TEST_F(CtlFindTest, NoSocketMeansNoAgentAndNoError) {
  auto found = find();
  EXPECT_FALSE(found.endpoint);
  EXPECT_FALSE(found.response);
  EXPECT_FALSE(found.err) << found.err->text();
}

}  // namespace
}  // namespace localctl::testing
