// Request-body credit of the public side, without sockets: what leaves for
// the link, and when.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "protocol/frame.hpp"
#include "protocol/window_update.hpp"
#include "public_side.hpp"

namespace {

using service::Outgoing;
using namespace service::pub;

// The request's thread and the link's are one io_context here, run by hand.
struct Capture {
  boost::asio::io_context ioc;
  std::shared_ptr<service::Poster> home = std::make_shared<service::Poster>(ioc);
  std::vector<Outgoing> sent;
  std::size_t done = 0;
  std::shared_ptr<LinkRoutes> link = std::make_shared<LinkRoutes>(
      [this](Outgoing o) { sent.push_back(std::move(o)); }, home, ioc.get_executor(), true);

  std::shared_ptr<Request> request(std::uint64_t id, bool bodyCredit, bool flowControl) {
    auto req = std::make_shared<Request>(link, home, id, bodyCredit, flowControl);
    link->requests[id] = Route{req, home};
    return req;
  }
  // Reports every item so far as written, as the link's writer would, until
  // the request has nothing more to send.
  void writeAll() {
    do {
      while (done < sent.size()) {
        auto cb = sent[done++].onDone;
        if (cb) cb(true);
      }
      ioc.restart();
    } while (ioc.poll() > 0 || done < sent.size());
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
  auto req = cap.request(7, /*bodyCredit=*/true, /*flowControl=*/true);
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
  auto req = cap.request(9, /*bodyCredit=*/false, /*flowControl=*/false);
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
    auto req = cap.request(11, false, flow);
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
