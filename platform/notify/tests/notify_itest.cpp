// Notifications as a notification service on a private session bus sees them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "notify/markup.hpp"
#include "notify/notify.hpp"

namespace notify {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

std::string busConfig(const std::filesystem::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto daemon = fixtures::findProgram("dbus-daemon");
    if (daemon.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (fixtures::systemPython().empty()) GTEST_SKIP() << "python3 is not installed";
    auto dir = fixtures::TempDir::create();
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(fixtures::writeFile(*dir_ / "bus.conf", busConfig(*dir_ / "bus")));
    fixtures::ChildOptions opts;
    opts.program = daemon;
    opts.args = {"--config-file=" + (*dir_ / "bus.conf").string(), "--nofork", "--print-address"};
    auto bus = fixtures::ChildProcess::start(std::move(opts));
    if (!bus) GTEST_SKIP() << "dbus-daemon cannot start: " << bus.error().text();
    bus_.emplace(std::move(*bus));
    auto address = bus_->readLine(kWait);
    if (!address) GTEST_SKIP() << "dbus-daemon gave no address: " << address.error().text();
    address_ = *address;
    // The process's session bus is this one from the first notification on.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  // A fake notification service with these capabilities; empty when it cannot run here.
  std::optional<std::string> startService(const std::string& caps) {
    service_.reset();
    fixtures::ChildOptions opts;
    opts.program = fixtures::systemPython();
    opts.args = {QN_TEST_DATA_DIR "/fake_notifications.py", caps};
    opts.env = {"DBUS_SESSION_BUS_ADDRESS=" + address_};
    auto service = fixtures::ChildProcess::start(std::move(opts));
    if (!service) return "the fake service cannot start: " + service.error().text();
    service_.emplace(std::move(*service));
    auto ready = service_->awaitJSON([](const boost::json::object& o) { return o.contains("ready"); }, kWait);
    if (!ready) return "the fake service (python3-dbus, python3-gi) did not come up: " + ready.error().text();
    return std::nullopt;
  }

  base::Result<boost::json::object> nextCall() {
    return service_->awaitJSON([](const boost::json::object& o) { return o.contains("summary"); }, kWait);
  }

  std::optional<fixtures::TempDir> dir_;
  std::optional<fixtures::ChildProcess> bus_;
  std::optional<fixtures::ChildProcess> service_;
  std::string address_;
};

TEST_F(Notifications, TitleAndBodyArriveAsText) {
  if (auto why = startService("body,body-markup")) GTEST_SKIP() << *why;
  const std::string title = "Bağlandı <b>&</b>";
  const std::string body = "Tünel <i>açık</i> & \"hazır\" 'x'";
  ASSERT_TRUE(send("connected-120000.000", title, body));
  auto call = nextCall();
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_EQ(call->at("app").as_string(), "Quarno");
  EXPECT_EQ(call->at("summary").as_string(), title);
  // A service that reads markup shows the escaped body as the text above.
  EXPECT_EQ(call->at("body").as_string(), "Tünel &lt;i&gt;açık&lt;/i&gt; &amp; &quot;hazır&quot; &apos;x&apos;");
  EXPECT_EQ(call->at("replaces").as_int64(), 0);

  // The same id replaces the notification shown before; another id does not.
  const auto first = call->at("id").as_int64();
  ASSERT_TRUE(send("connected-120000.000", title, "again"));
  auto replaced = nextCall();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->at("replaces").as_int64(), first);
  ASSERT_TRUE(send("disconnected-120001.000", "Kesildi", "x"));
  auto other = nextCall();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->at("replaces").as_int64(), 0);

  // A service without markup shows the body as it is.
  if (auto why = startService("body")) GTEST_SKIP() << *why;
  auto sent = send("reconnected-120002.000", title, body);
  ASSERT_TRUE(sent) << sent.error().text();
  auto plain = nextCall();
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->at("body").as_string(), body);

  // A refusal comes back as an error, not a crash.
  auto refused = send("x-1", "refuse", "body");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("bildirim gosterilemedi"), std::string::npos) << refused.error().text();
}

TEST(NotificationMarkup, EscapesEveryMarkupCharacter) {
  EXPECT_EQ(escapeMarkup(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(escapeMarkup("plain ç"), "plain ç");
}

}  // namespace
}  // namespace notify
