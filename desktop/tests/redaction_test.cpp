// Token redaction: the cases of the three prefixes, and the same cases in
// every place a record shows up (the log file, the ring, the diagnostics).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/desktop_logger.hpp"
#include "logging/diagnostics.hpp"
#include "logging/err_ring.hpp"
#include "logging/redact.hpp"
#include "scratch_dir.hpp"

namespace desktop {
namespace {

const struct {
  const char* in;
  const char* out;
} kCases[] = {
    {"qrn_live_AbC123-x_y", "[token]"},
    {"tok=qrn_live_", "tok=[token]"},  // a prefix alone
    {"qrn_live_abc.def", "[token].def"},
    {"https://h/quarno_live_abc/yol", "https://h/[token]/yol"},
    {"a tlmx_live_Z9 b quarno_live_q c qrn_live_r", "a [token] b [token] c [token]"},
    {"qrn_live_a,qrn_live_b qrn_live_c", "[token],[token] [token]"},
    {"xqrn_live_abc", "x[token]"},
    {"qrn_live_tlmx_live_quarno_live_x", "[token]"},
    {"qrn_live_abç", "[token]ç"},
    {"QRN_LIVE_abc qrn_livex qrn-live-abc tlmx_live quarno_test_x",
     "QRN_LIVE_abc qrn_livex qrn-live-abc tlmx_live quarno_test_x"},
    {"", ""},
};

TEST(Redaction, ReplacesEveryTokenOfTheThreePrefixes) {
  for (const auto& c : kCases) EXPECT_EQ(redactSecrets(c.in), c.out) << c.in;
}

TEST(Redaction, ALineFullOfTokensTakesLinearTime) {
  std::string line;
  for (int i = 0; i < 100'000; ++i) line += "qrn_live_ab tlmx_live_c ";
  const auto start = std::chrono::steady_clock::now();
  const std::string out = redactSecrets(line);
  // Replacing in place, token by token, would move the rest of the line each
  // time: minutes here rather than milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(out.size(), 100'000u * std::string("[token] [token] ").size());
}

TEST(Redaction, HoldsInTheFileTheRingAndTheDiagnostics) {
  testing::ScratchDir dir;
  auto logger = newDesktopLoggerAt(dir.path().string());
  for (const auto& c : kCases) logger.log.warn("deneme", "deger", c.in);
  ASSERT_TRUE(logger.logClose->Close());

  const std::string file = testing::readFile(dir / "desktop.log");
  const auto recent = logger.errs->list();
  diagnosticsFacts facts;
  facts.recent = recent;
  const std::string diagnostics = diagnosticsText(facts);
  ASSERT_EQ(recent.size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const std::string out = kCases[i].out;
    EXPECT_THAT(recent[i], ::testing::EndsWith(" WARN deneme deger=" + out));
    EXPECT_THAT(diagnostics, ::testing::HasSubstr("\n  " + recent[i] + "\n"));
    // The file quotes values as the text handler does; a token never stays.
    const std::string shown = out.find_first_of(" =") == std::string::npos && !out.empty() ? out : "\"" + out + "\"";
    EXPECT_THAT(file, ::testing::HasSubstr(" msg=deneme deger=" + shown + "\n")) << kCases[i].in;
  }
  for (const char* prefix : {"qrn_live_", "tlmx_live_", "quarno_live_"}) {
    EXPECT_THAT(file + diagnostics, ::testing::Not(::testing::HasSubstr(prefix)));
  }
}

}  // namespace
}  // namespace desktop
