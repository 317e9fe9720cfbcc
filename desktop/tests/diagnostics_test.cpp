// The diagnostics text: the lines that are always there, and every optional
// line with what it shows.
#include "logging/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace desktop {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  EXPECT_TRUE(text.ends_with("\n")) << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

diagnosticsFacts minimalFacts() {
  diagnosticsFacts facts;
  facts.version = "0.4.7";
  facts.now = base::Time::fromUnix(1797405429, 987'000'000, -5 * 3600);
  facts.state = "stopped";
  facts.serverAddr = "tunnel.quarno.io:443";
  facts.token = " \t\n";
  facts.logFolder = "/home/a/.cache/Quarno/logs";
  return facts;
}

TEST(Diagnostics, MinimalTextHasTheEightFixedLines) {
  const auto lines = linesOf(diagnosticsText(minimalFacts()));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Quarno Desktop 0.4.7");
  // The platform, then the compiler that built the program: name and version.
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("OS: linux/amd64, [a-z+]+ [0-9][0-9.]*.*"));
  EXPECT_EQ(lines[2], "Time: 2026-12-16T02:17:09-05:00");
  EXPECT_EQ(lines[3], "Server: tunnel.quarno.io:443");
  EXPECT_EQ(lines[4], "Signed in: false");
  EXPECT_EQ(lines[5], "State: stopped");
  EXPECT_EQ(lines[6], "Tunnels: 0");
  EXPECT_EQ(lines[7], "Log folder: /home/a/.cache/Quarno/logs");
}

TEST(Diagnostics, OptionalLinesInTheirPlaces) {
  diagnosticsFacts facts = minimalFacts();
  facts.token = " qrn_live_secret ";
  facts.state = "fatal";
  facts.message = "yetkisiz: token qrn_live_secret reddedildi";
  facts.tunnels = 3;
  facts.svc = {
      .found = true, .service = true, .pid = 4242, .version = "1.9.0", .connected = false, .state = "reconnecting"};
  facts.notice = diagnosticsFacts::noticeFacts{"corrupt", "yedek: /x/config.json.bak (tlmx_live_a)"};
  facts.recent = {"2026-12-16T02:17:09-05:00 WARN a", "2026-12-16T02:17:10-05:00 ERROR b hata=x"};

  const std::string text = diagnosticsText(facts);
  const auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[4], "Signed in: true");
  EXPECT_EQ(lines[5], "State: fatal");
  EXPECT_EQ(lines[6], "Message: yetkisiz: token [token] reddedildi");
  EXPECT_EQ(lines[7], "Tunnels: 3");
  EXPECT_EQ(lines[8],
            "Service/CLI agent: found (service=true pid=4242 version=1.9.0 connected=false state=reconnecting)");
  EXPECT_EQ(lines[9], "Config notice: corrupt (yedek: /x/config.json.bak ([token]))");
  EXPECT_EQ(lines[10], "Log folder: /home/a/.cache/Quarno/logs");
  EXPECT_EQ(lines[11], "Recent warnings/errors:");
  EXPECT_EQ(lines[12], "  2026-12-16T02:17:09-05:00 WARN a");
  EXPECT_EQ(lines[13], "  2026-12-16T02:17:10-05:00 ERROR b hata=x");
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("secret")));
}

TEST(Diagnostics, ANoticeWithoutDetailAndAServiceNotFound) {
  diagnosticsFacts facts = minimalFacts();
  facts.svc.pid = 7;  // stale fields of an agent that went away
  facts.notice = diagnosticsFacts::noticeFacts{"read", ""};
  const auto lines = linesOf(diagnosticsText(facts));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[7], "Config notice: read ()");
}

}  // namespace
}  // namespace desktop
