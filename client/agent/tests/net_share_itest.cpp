// Shares and access listeners between two agents over the relay: access
// listeners, share requests, shares dropped mid-download, busy local ports.
#include "net_share_fixture.hpp"

namespace agent::testing {
namespace {

TEST_F(ShareBetweenAgents, AnOpenedListenerReachesThePeersNginxAndClosingItSparesTheLivePipe) {
  startAgent();
  auto at = open("127.0.0.1:0");
  ASSERT_TRUE(at) << at.error().text();
  auto event = events_.awaitEvent("erisim: ", kSettle);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->line, "erisim: " + kShare + " -> " + *at);

  const auto page = pageThrough(*at);
  ASSERT_EQ(page.exit, 0) << page.body << "\n" << peerLog();
  EXPECT_EQ(page.body, fixtures::Nginx::expectedContent(kPage));
  // Without punching there is no direct socket: no endpoints reach the
  // service, and the peer is on the relay.
  auto endpoints = srv_->netEndpoints(reg_.WGPub);
  ASSERT_TRUE(endpoints) << endpoints.error().text();
  EXPECT_TRUE(endpoints->empty());
  auto paths = agent().NetPaths();
  ASSERT_TRUE(paths) << paths.error().text();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(paths->front().Path, "relay");
  EXPECT_FALSE(paths->front().DirectCapable);
  EXPECT_EQ(NetTrafficForTesting(agent()).DirectTx, 0);

  // A download runs while the listener closes: it goes on to its end, and
  // nothing new gets in.
  slowDownload download(*at, "/files/large", kLarge / 2);
  ASSERT_TRUE(download.awaitBody(128 * 1024)) << download.failure();
  auto closed = awaitHere(agent().AccessClose(*at));
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_TRUE(awaitRefused(*at)) << "the closed listener still accepts";
  // More than the kernel can hold was still to come through the pipe.
  EXPECT_LT(download.bodyBytes() + kBuffered, kLarge) << "the download was nearly over before the listener closed";
  EXPECT_EQ(download.awaitEnd(kBulkLimit), kLarge) << download.failure();

  // Closed once is closed: the address, and any address never opened, is unknown.
  for (const std::string& address : {*at, std::string("127.0.0.1:1")}) {
    auto again = awaitHere(agent().AccessClose(address));
    ASSERT_FALSE(again) << address;
    EXPECT_EQ(again.error().text(), "bu adreste IPC ile acilmis erisim dinleyicisi yok: " + address);
  }
}

TEST_F(ShareBetweenAgents, OurShareRequestsGetTheServicesAnswerAndAreListedAndDeletedByIdOrName) {
  startAgent();
  const std::vector<localctl::Grantee> to{{"group", "all"}};
  auto create = [&](const std::string& name) {
    return awaitHere(
        agent().ShareCreate(base::Context::background(), {.Name = name, .Port = 5432, .Proto = "", .To = to}));
  };
  struct answerCase {
    const char* answer;
    std::string error;  // empty: the share is made
  };
  std::vector<std::string> made;
  for (const auto& c :
       {answerCase{"silent", "sunucu paylasim yanitini vermedi"}, answerCase{"refuse", "paylasim izni yok (forbidden)"},
        answerCase{"ok", ""}, answerCase{"ok", ""}}) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(srv_->setNetShareAnswer(c.answer));
    const auto start = Clock::now();
    auto r = create("db");
    const auto took = Clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Name, "db");
      made.push_back(r->ID);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    // The agent's timing bounds the wait for an answer that never comes, not the product's 15 s.
    if (std::string_view(c.answer) == "silent") {
      EXPECT_LT(took, std::chrono::seconds(12));
    }
  }
  ASSERT_EQ(made.size(), 2u);

  // Both reach our map, allowing the peer, which the relay reaches.
  auto listAtLeast = [&](std::size_t n) {
    base::Result<std::vector<localctl::ShareInfo>> listed = base::fail("not listed");
    for (const auto end = Clock::now() + kSettle; Clock::now() < end;) {
      listed = awaitHere(agent().ShareList());
      if (listed && listed->size() == n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return listed;
  };
  auto listed = listAtLeast(2);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  const std::string peerIP = agent().NetSharesIn()->front().OwnerIP;
  for (const auto& s : *listed) {
    EXPECT_EQ(s.Name, "db");
    EXPECT_EQ(s.Allow, std::vector<std::string>{peerIP});
    EXPECT_EQ(s.Path, "relay");
    EXPECT_EQ(s.To, to);
  }

  struct deleteCase {
    std::string text;
    std::string error;
  };
  for (const auto& c :
       {deleteCase{"  ", "paylasim id veya adi gerekli"}, deleteCase{"nope", "paylasim bulunamadi: nope"},
        deleteCase{"db", "birden fazla paylasim bu adla eslesti; id kullanin: db"}}) {
    auto r = awaitHere(agent().ShareDelete(base::Context::background(), c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto byID = awaitHere(agent().ShareDelete(base::Context::background(), made[0]));
  ASSERT_TRUE(byID) << byID.error().text();
  EXPECT_EQ(byID->ID, made[0]);
  EXPECT_EQ(byID->To, to);
  // Once the map dropped it, the name is one share's again.
  listed = listAtLeast(1);
  ASSERT_TRUE(listed && listed->size() == 1u);
  auto byName = awaitHere(agent().ShareDelete(base::Context::background(), "db"));
  ASSERT_TRUE(byName) << byName.error().text();
  EXPECT_EQ(byName->ID, made[1]);
  listed = listAtLeast(0);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// Which side a map takes the share from: the dialing side (our node closes
// what it dialed) or the owner (its share server stops the share).
enum class dropSide { ours, owner };
const char* sideName(dropSide side) { return side == dropSide::ours ? "ByOurMap" : "ByTheOwnersMap"; }
void PrintTo(dropSide side, std::ostream* os) { *os << sideName(side); }

class AShareDropped : public ShareBetweenAgents, public ::testing::WithParamInterface<dropSide> {
 protected:
  // A delta map for the node `reg` registered, at `ip`.
  static protocol::NetMap deltaFor(const protocol::NetRegister& reg, const std::string& ip, std::int64_t epoch) {
    protocol::NetMap m;
    m.Epoch = epoch;
    m.Self = {.NodeID = {},
              .WGPub = reg.WGPub,
              .IP = ip,
              .Name = reg.Name,
              .Kind = "agent",
              .Online = true,
              .DiscoPub = {},
              .TUN = false};
    return m;
  }
};

TEST_P(AShareDropped, CutsARunningDownloadAndTheListenerServesAgainOnceItIsBack) {
  startAgent();
  auto at = open("127.0.0.1:0");
  ASSERT_TRUE(at) << at.error().text();
  ASSERT_EQ(pageThrough(*at).exit, 0) << peerLog();

  // Four seconds when nothing cuts it.
  slowDownload download(*at, "/files/large", kLarge / 4);
  ASSERT_TRUE(download.awaitBody(128 * 1024)) << download.failure();

  auto stack = NetStackForTesting(agent());
  ASSERT_TRUE(stack);
  const std::string ourIP = stack->Address().to_string();
  // Maps of the side under test: without the share (epoch 1000), then with it again.
  auto sideMap = [&](std::int64_t epoch, bool with) {
    if (GetParam() == dropSide::ours) {
      auto m = deltaFor(reg_, ourIP, epoch);
      if (with) {
        m.SharesIn = {shareIn_};
      } else {
        m.RemovedSharesIn = {shareID_};
      }
      return srv_->sendNetMap(*conn_, m);
    }
    auto m = deltaFor(peerReg_, shareIn_.OwnerIP, epoch);
    if (with) {
      m.SharesOut = {{.ID = shareID_, .Name = kShare, .Port = shareIn_.Port, .Proto = "tcp", .Allow = {ourIP}}};
    } else {
      m.RemovedSharesOut = {shareID_};
    }
    return srv_->sendNetMap(*peerConn_, m);
  };
  ASSERT_TRUE(sideMap(1000, false));

  const auto got = download.awaitEnd(kBulkLimit);
  ASSERT_TRUE(got) << "the download was not cut";
  EXPECT_LT(*got, kLarge) << "the whole file came through a dropped share";
  EXPECT_EQ(agent().NetSharesIn()->empty(), GetParam() == dropSide::ours);
  // The listener stays, but no longer reaches anything.
  const auto after = fixtures::runCurl({"-s", "--max-time", "20", urlOf(*at, "page")});
  EXPECT_NE(after.exit, 0);
  EXPECT_NE(after.exit, 7) << "the listener closed with the share";

  ASSERT_TRUE(sideMap(1001, true));
  const auto back = pageThrough(*at);
  EXPECT_EQ(back.exit, 0) << peerLog();
  EXPECT_EQ(back.body, fixtures::Nginx::expectedContent(kPage));
}

INSTANTIATE_TEST_SUITE_P(Sides, AShareDropped, ::testing::Values(dropSide::ours, dropSide::owner),
                         [](const auto& info) { return sideName(info.param); });

TEST_F(ShareBetweenAgents, ABusyLocalPortExhaustsTheConfiguredRetriesButFailsAnOpenAtOnce) {
  auto busy = fixtures::listenLoopback(4);
  ASSERT_TRUE(busy) << busy.error().text();
  const std::string busyAt = "127.0.0.1:" + std::to_string(busy->port);
  auto freePort = fixtures::freeLoopbackPort();
  ASSERT_TRUE(freePort) << freePort.error().text();
  const std::string freeAt = "127.0.0.1:" + std::to_string(*freePort);

  startAgent({{.Target = kShare, .Local = busyAt}, {.Target = kShare, .Local = freeAt}});
  auto failed = events_.awaitEvent("dinlenemedi: ", kSettle);
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->line, ::testing::HasSubstr("in use")) << failed->line;
  // Five tries, 100 + 200 + 400 + 800 ms apart.
  EXPECT_GE(failed->at - readyAt_, std::chrono::milliseconds(1500));
  auto served = events_.awaitEvent("erisim: ", kSettle);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->line, "erisim: " + kShare + " -> " + freeAt);
  const auto page = pageThrough(freeAt);
  EXPECT_EQ(page.exit, 0) << page.body << "\n" << peerLog();
  EXPECT_EQ(page.body, fixtures::Nginx::expectedContent(kPage));

  const auto start = Clock::now();
  auto opened = open(busyAt);
  const auto took = Clock::now() - start;
  ::close(busy->fd);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text(), StartsWith("dinlenemedi: "));
  EXPECT_LT(took, std::chrono::milliseconds(1000)) << "an opened listener is tried once";
}

}  // namespace
}  // namespace agent::testing
