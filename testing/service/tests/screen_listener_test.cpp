// The stand-in's screen listener end to end: curl against its HTTP port, a
// tiny client acting as the agent on the link answering "screen_open".
#include "service/screen_listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <future>

#include "base/json.hpp"
#include "fixtures/curl.hpp"
#include "protocol/screen.hpp"
#include "protocol/screen2_wire.hpp"
#include "screen_pictures.hpp"
#include "service/picture.hpp"
#include "service/screen_viewer.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using screentest::pattern;
using service::Picture;

struct Stand {
  std::unique_ptr<service::Server> srv;
  std::unique_ptr<service::ScreenListener> screen;

  explicit Stand(service::Millis pictureWait = 5s) {
    auto s = service::Server::start({});
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    srv = std::move(*s);
    auto l = service::ScreenListener::start(*srv, "127.0.0.1:0", pictureWait);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    screen = std::move(*l);
  }

  // The HTTP status, the body, and the content type.
  struct Answer {
    int status = 0;
    std::string body;
    std::string type;
  };
  Answer call(const std::string& target, bool post = false) const {
    std::vector<std::string> args;
    if (post) args = {"-X", "POST"};
    args.push_back(screen->url() + target.substr(1));
    auto got = fixtures::runCurl(std::move(args));
    EXPECT_EQ(got.exit, 0) << got.head;
    Answer a;
    if (got.head.size() > 12) a.status = std::stoi(got.head.substr(9, 3));
    if (const auto at = got.head.find("Content-Type: "); at != std::string::npos)
      a.type = got.head.substr(at + 14, got.head.find('\r', at) - at - 14);
    a.body = std::move(got.body);
    return a;
  }
  boost::json::value info() const {
    auto a = call("/info");
    EXPECT_EQ(a.status, 200);
    auto v = base::json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : boost::json::value();
  }
};

// A client on the link that acts as the agent.
struct FakeAgent {
  std::unique_ptr<testclient::Client> client;

  explicit FakeAgent(const service::Server& srv) {
    client = testclient::Client::dial({.hostPort = srv.hostPort()});
    EXPECT_EQ(client->status, 101);
    EXPECT_FALSE(client->sendText(R"({"type":"hello","client_version":"0.1.0","platform":"linux/amd64"})"));
    EXPECT_TRUE(client->read());  // hello_ack
  }
  boost::json::object next(std::string_view type) {
    while (auto m = client->read()) {
      auto v = base::json::parse(m->data);
      if (v && v->is_object() && v->at("type").as_string() == type) return v->as_object();
    }
    ADD_FAILURE() << "no " << type << ": " << client->error.message();
    return {};
  }
  void send(const auto& record) { ASSERT_FALSE(client->sendText(*base::json::encode(record))); }
  void sendBinary(const base::Bytes& b) { ASSERT_FALSE(client->sendBinary(std::string(b.begin(), b.end()))); }
};

TEST(ScreenListener, ShowsTheLegacyFrameThenTheTileCanvasAndClosesTheSession) {
  Stand stand;
  FakeAgent agent(*stand.srv);

  // The first picture opens a session with the values asked for.
  auto first = std::async(std::launch::async,
                          [&] { return stand.call("/frame.png?fps=5&quality=80&max_width=640&display=1&t=1"); });
  auto open = agent.next("screen_open");
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(open.at("mode").as_string(), "mjpeg");
  EXPECT_EQ(open.at("fps").as_int64(), 5);
  EXPECT_EQ(open.at("quality").as_int64(), 80);
  EXPECT_EQ(open.at("max_width").as_int64(), 640);
  EXPECT_EQ(open.at("display").as_int64(), 1);
  const std::string legacy(open.at("session_id").as_string());
  const auto jpeg = *service::encodeJPEG(pattern(64, 40), 70);
  agent.send(screentest::frameOf(legacy, jpeg, 64, 40));
  auto shot = first.get();
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(shot.type, "image/png");
  auto png = service::decodePNG(base::asBytes(shot.body));
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(*png, *service::decodeJPEG(jpeg)) << "the PNG holds the frame's pixels as decoded";
  EXPECT_EQ(stand.call("/frame.png?fps=5&quality=80&max_width=640&display=1&t=2").status, 200) << "the same session";

  // Other values close it and open another, here a tile stream shown by layer.
  auto second = std::async(std::launch::async, [&] { return stand.call("/frame.png?mode=screen2&layer=1"); });
  auto closed = agent.next("screen_close");
  EXPECT_EQ(closed.at("session_id").as_string(), legacy) << "the unchanged request above opened nothing";
  open = agent.next("screen_open");
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(open.at("mode").as_string(), "screen2");
  const std::string tiles(open.at("session_id").as_string());
  const auto stream = open.at("stream_id").to_number<std::uint64_t>();
  ASSERT_NE(stream, 0u);
  EXPECT_NE(tiles, legacy);

  const Picture icon = pattern(16, 16);
  const protocol::Screen2Rect iconRect{
      .X = 0, .Y = 0, .W = 16, .H = 16, .Enc = protocol::Screen2PNG, .Payload = *service::encodePNG(icon)};
  const protocol::Screen2Rect solid{
      .X = 16, .Y = 0, .W = 16, .H = 16, .Enc = protocol::Screen2Solid, .Payload = {200, 10, 20, 0xFF}};
  // A message whose rectangle lies outside its canvas (narrowed in the raw bytes) comes first and is refused.
  agent.sendBinary(screentest::outsideMessage(stream, 1, 32, 16,
                                              {.X = 24, .Y = 0, .W = 9, .H = 1, .Enc = 3, .Payload = {1, 1, 1, 255}}));
  agent.send(protocol::ScreenInfo{.Type = "screen_info", .SessionID = tiles, .Displays = 2, .Display = 0});
  const std::vector<protocol::Screen2Rect> rects{iconRect, solid};
  auto parts = protocol::PackScreen2Layer(stream, 2, true, 1, 32, 16, rects,
                                          static_cast<std::int64_t>(protocol::Screen2HeadSize + iconRect.wireSize()));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  for (const auto& p : *parts) agent.sendBinary(p);
  shot = second.get();
  ASSERT_EQ(shot.status, 200) << shot.body;
  png = service::decodePNG(base::asBytes(shot.body));
  ASSERT_TRUE(png);
  Picture want = Picture::filled(32, 16, 200, 10, 20);
  want.paste(icon, 0, 0);
  EXPECT_EQ(*png, want);

  auto info = stand.info();
  EXPECT_EQ(info.at("open").as_bool(), true);
  EXPECT_EQ(info.at("session_id").as_string(), tiles);
  EXPECT_EQ(info.at("mode").as_string(), "screen2");
  EXPECT_EQ(info.at("info").at("displays").as_int64(), 2);
  EXPECT_TRUE(info.at("error").is_null());
  EXPECT_EQ(info.at("frames").to_number<std::uint64_t>(), 0u) << "the legacy session's frame is not this session's";
  EXPECT_EQ(info.at("parts").to_number<std::uint64_t>(), 3u);
  EXPECT_EQ(info.at("updates").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(info.at("refused").at("outside").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(info.at("refused").at("payload").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(boost::json::serialize(info.at("layers")), R"([{"id":1,"width":32,"height":16}])");

  auto close = stand.call("/close", true);
  EXPECT_EQ(close.status, 200);
  EXPECT_EQ(agent.next("screen_close").at("session_id").as_string(), tiles);
  info = stand.info();
  EXPECT_EQ(info.at("open").as_bool(), false);
  EXPECT_EQ(info.at("session_id").as_string(), tiles) << "the closed session's counts stay readable";
}

TEST(ScreenListener, AnswersWhatItCannotShowWithAnHTTPError) {
  Stand stand(20s);
  const auto page = stand.call("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.type.starts_with("text/html"));
  EXPECT_NE(page.body.find("/frame.png"), std::string::npos);
  EXPECT_EQ(stand.call("/frame.png").status, 503) << "no agent link";
  for (const char* bad : {"/frame.png?fps=abc", "/frame.png?layer=4", "/frame.png?mode=", "/frame.png?display="})
    EXPECT_EQ(stand.call(bad).status, 400) << bad;
  EXPECT_EQ(stand.call("/nothing").status, 404);
  EXPECT_EQ(stand.call("/info", true).status, 405);

  // An agent that sends no picture, only an error: the wait ends there with 503 and the agent's text.
  FakeAgent agent(*stand.srv);
  const auto start = std::chrono::steady_clock::now();
  auto shot = std::async(std::launch::async, [&] { return stand.call("/frame.png"); });
  const auto open = agent.next("screen_open");
  agent.send(protocol::ScreenError{
      .Type = "screen_error", .SessionID = std::string(open.at("session_id").as_string()), .Message = "ekran yok"});
  const auto got = shot.get();
  EXPECT_EQ(got.status, 503);
  auto body = base::json::parse(got.body);
  ASSERT_TRUE(body) << got.body;
  EXPECT_EQ(body->at("screen_error").as_string(), "ekran yok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The session has ended: the next picture opens another.
  auto again = std::async(std::launch::async, [&] { return stand.call("/frame.png"); });
  const auto reopened = agent.next("screen_open");
  ASSERT_FALSE(reopened.empty());
  EXPECT_NE(reopened.at("session_id").as_string(), open.at("session_id").as_string());
  agent.send(protocol::ScreenError{
      .Type = "screen_error", .SessionID = std::string(reopened.at("session_id").as_string()), .Message = "yine yok"});
  EXPECT_EQ(again.get().status, 503);
}

TEST(ScreenListener, OpensOnTheNewestLinkAgainOnceItsLinkEnded) {
  Stand stand(300ms);
  FakeAgent first(*stand.srv);
  (void)stand.call("/frame.png");
  const auto open = first.next("screen_open");
  ASSERT_FALSE(open.empty());
  first.client->close(1000);
  ASSERT_TRUE(stand.srv->connection(1, 5s)->awaitClosed(5s));

  FakeAgent second(*stand.srv);
  ASSERT_TRUE(stand.srv->awaitConnectionCount(2, 5s));
  (void)stand.call("/frame.png");
  const auto again = second.next("screen_open");
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again.at("session_id").as_string(), open.at("session_id").as_string());
}

TEST(ScreenListener, StopsWhileAVisitorHoldsAConnectionWithoutARequest) {
  Stand stand;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket silent(io);
  const auto address = stand.screen->address();
  const auto colon = address.rfind(':');
  silent.connect({boost::asio::ip::make_address(address.substr(0, colon)),
                  static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))});
  // A request that does come is served meanwhile.
  EXPECT_EQ(stand.call("/").status, 200);
  const auto start = std::chrono::steady_clock::now();
  stand.screen.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// In-process tests read a session through the same viewer: its messages come
// off the link, everything else stays for other readers.
TEST(ScreenListener, AViewerTakesOnlyItsSessionsMessagesFromTheLink) {
  auto srv = service::Server::start({});
  ASSERT_TRUE(srv);
  FakeAgent agent(**srv);
  auto conn = (*srv)->connection(1, 5s);
  ASSERT_TRUE(conn);
  service::ScreenViewer viewer("mine", 3);
  agent.send(protocol::ScreenError{.Type = "screen_error", .SessionID = "other", .Message = "x"});
  agent.send(screentest::frameOf("mine", *service::encodeJPEG(pattern(8, 8), 90), 8, 8));
  ASSERT_TRUE(viewer.pump(*conn, 5s));
  EXPECT_EQ(viewer.counts().frames, 1u);
  EXPECT_FALSE(viewer.pump(*conn, 100ms)) << "the other session's error is not taken";
  auto left = conn->nextOfType("screen_error", 1s);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->at("session_id").as_string(), "other");
}

}  // namespace
