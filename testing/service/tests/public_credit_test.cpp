// Request-body credit of the public side, without sockets: what leaves for
// the link, and when.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "protocol/frame.hpp"
#include "protocol/window_update.hpp"
#include "public_side.hpp"

namespace {

using service::Outgoing;
using namespace service::pub;

struct Capture {
  std::shared_ptr<LinkRoutes> link = std::make_shared<LinkRoutes>();
  std::vector<Outgoing> sent;
  std::size_t done = 0;
  Capture() {
    link->submit = [this](Outgoing o) { sent.push_back(std::move(o)); };
  }
  // Reports every item so far as written, as the link's writer would.
  void writeAll() {
    while (done < sent.size()) {
      auto cb = sent[done++].onDone;
      if (cb) cb(true);
    }
  }
  std::int64_t frameCost() const {
    std::int64_t cost = 0;
    for (const auto& o : sent) {
      if (o.kind != Outgoing::Kind::Binary) continue;
      auto f = protocol::DecodeBodyFrame(base::asBytes(o.data));
      EXPECT_TRUE(f);
      if (f) cost += static_cast<std::int64_t>(f->payload.size()) + kFrameOverhead;
    }
    return cost;
  }
  bool finSent() const {
    for (const auto& o : sent)
      if (o.kind == Outgoing::Kind::Binary && protocol::DecodeBodyFrame(base::asBytes(o.data))->fin) return true;
    return false;
  }
};

TEST(PublicCredit, ABodyStopsAtTheWindowAndGoesOnWithEachGrant) {
  Capture cap;
  auto req = std::make_shared<Request>(cap.link, 7, /*bodyCredit=*/true, /*flowControl=*/true);
  cap.link->requests[7] = req;
  req->queueBody(std::string(3u << 20, 'b'), true);
  cap.writeAll();
  // 30 frames of 64 KiB cost 2,088,960; the 31st does not fit in 2 MiB.
  EXPECT_EQ(cap.frameCost(), 30 * (65536 + 4096));
  EXPECT_FALSE(cap.finSent());

  req->grantBody(0);
  req->grantBody(-5);
  cap.writeAll();
  EXPECT_EQ(cap.frameCost(), 30 * (65536 + 4096));

  req->grantBody(1 << 20);
  cap.writeAll();
  EXPECT_EQ(cap.frameCost(), 45 * (65536 + 4096));
  req->grantBody(1 << 20);
  cap.writeAll();
  EXPECT_TRUE(cap.finSent());
  EXPECT_EQ(cap.frameCost(), 48 * (65536 + 4096));  // 3 MiB in 48 frames, fin on the last
}

TEST(PublicCredit, WithoutCreditTheLinkBacklogStillBoundsWhatIsQueued) {
  Capture cap;
  auto req = std::make_shared<Request>(cap.link, 9, /*bodyCredit=*/false, /*flowControl=*/false);
  cap.link->requests[9] = req;
  req->queueBody(std::string(4u << 20, 'b'), false);
  // Nothing was written yet: at most the link backlog left.
  EXPECT_EQ(cap.sent.size(), kLinkBacklogMax / kFrameMax);
  cap.writeAll();
  req->queueBody({}, true);
  cap.writeAll();
  EXPECT_TRUE(cap.finSent());
  EXPECT_EQ(cap.frameCost(), static_cast<std::int64_t>(4u << 20) + 65 * kFrameOverhead);  // 64 frames + empty fin
}

TEST(PublicCredit, ResponseCreditGoesBackInStepsOnlyWithFlowControl) {
  for (bool flow : {true, false}) {
    Capture cap;
    auto req = std::make_shared<Request>(cap.link, 11, false, flow);
    cap.link->requests[11] = req;
    for (int i = 0; i < 10; ++i) req->absorbed(64 * 1024);
    std::vector<std::int64_t> grants;
    for (const auto& o : cap.sent) {
      protocol::WindowUpdate wu;
      ASSERT_TRUE(base::json::decode(o.data, wu));
      EXPECT_EQ(wu.ReqID, 11u);
      grants.push_back(wu.Increment);
    }
    if (flow)
      EXPECT_EQ(grants, (std::vector<std::int64_t>{256 * 1024, 256 * 1024}));
    else
      EXPECT_TRUE(grants.empty());
  }
}

}  // namespace
