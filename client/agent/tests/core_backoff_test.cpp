#include "core/backoff.hpp"

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "base/sprintf.hpp"
#include "core/backoff.hpp"

namespace agent::core {
namespace {

using namespace std::chrono_literals;

Timings fixedRandom(std::uint64_t value) {
  Timings t;
  t.Random = [value](std::uint64_t bound) { return std::min(value, bound); };
  return t;
}

TEST(Backoff, QuickFailuresDoubleUpToTheCapEachWithAQuarterOfJitterAtMost) {
  Timings t = fixedRandom(UINT64_MAX);  // always the largest jitter
  backoffPolicy p(t);
  std::vector<base::Duration> waits;
  for (int i = 0; i < 9; ++i) {
    auto w = p.plan(base::Error("x"), 1s, TLSFailure::None);
    waits.push_back(w.wait);
    p.grow(60s);
  }
  const std::vector<base::Duration> want = {1250ms, 2500ms, 5s, 10s, 20s, 40s, 75s, 75s, 75s};
  EXPECT_EQ(waits, want);
}

TEST(Backoff, ServiceMaximumCapsTheStep) {
  Timings t = fixedRandom(0);
  backoffPolicy p(t);
  for (int i = 0; i < 6; ++i) p.grow(10s);
  EXPECT_EQ(p.step(), 10s);
  EXPECT_EQ(p.plan(base::Error("x"), 1s, TLSFailure::None).wait, 10s);
}

TEST(Backoff, LongConnectionNetworkChangeAndWakeUpResetTheStep) {
  Timings t = fixedRandom(0);
  backoffPolicy p(t);
  p.grow(60s);
  p.grow(60s);
  EXPECT_EQ(p.plan(base::Error("x"), 30s, TLSFailure::None).wait, 1s);
  p.grow(60s);
  p.grow(60s);
  EXPECT_FALSE(p.noteResult(base::Error("x"), true, backoffPolicy::Clock::now()));
  EXPECT_EQ(p.step(), 1s);
  p.grow(60s);
  p.reset();
  EXPECT_EQ(p.step(), 1s);
}

TEST(Backoff, CleanCloseWaitsOneToThreeSecondsAndKeepsTheStep) {
  for (std::uint64_t r : {std::uint64_t{0}, UINT64_MAX}) {
    Timings t = fixedRandom(r);
    backoffPolicy p(t);
    p.grow(60s);
    auto w = p.plan(errServerClosedCleanly.wrap("kapandi"), 1s, TLSFailure::None);
    EXPECT_TRUE(w.cleanClose);
    EXPECT_GE(w.wait, 1s);
    EXPECT_LT(w.wait, 3s);
    EXPECT_EQ(p.step(), 1s);
  }
}

TEST(Backoff, KeyInUseTurnsFatalAfterItsLimitAndAnotherResultRestartsIt) {
  Timings t;
  backoffPolicy p(t);
  const auto t0 = backoffPolicy::Clock::now();
  EXPECT_FALSE(p.noteResult(errDeviceKeyInUse, false, t0));
  EXPECT_FALSE(p.noteResult(errDeviceKeyInUse, false, t0 + 120s));
  EXPECT_FALSE(p.noteResult(base::Error("other"), false, t0 + 121s));
  EXPECT_FALSE(p.noteResult(errDeviceKeyInUse, false, t0 + 122s));
  auto fatal = p.noteResult(errDeviceKeyInUse, false, t0 + 243s);
  ASSERT_TRUE(fatal);
  auto fe = FatalError::find(*fatal);
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Msg, keyInUseText);
  EXPECT_TRUE(fatal->is(errDeviceKeyInUse));
}

TEST(RetryText, ChoosesTheTextByResult) {
  struct Case {
    std::optional<base::Error> result;
    base::Duration wait;
    TLSFailure tls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1200ms, TLSFailure::None, "bağlantı koptu, 1s sonra yeniden denenecek"},
      {base::Error("x"), 75s, TLSFailure::None, "bağlantı koptu, 1m15s sonra yeniden denenecek"},
      {base::Error("x"), 1500ms, TLSFailure::NotTLS,
       "Sunucu şifresiz (HTTP) çalışıyor — Ayarlar'dan 'Şifrelemeyi kapat'ı seçin"},
      {errDeviceKeyInUse, 2s, TLSFailure::None, std::string(keyInUseText) + "; 2s sonra yeniden denenecek"},
      {errRateLimited.wrap("baglanilamadi"), 4s, TLSFailure::None,
       "sunucu çok fazla bağlantı denemesi nedeniyle bekletiyor (429), 4s sonra yeniden denenecek"},
      {base::Error("x"), 4s, TLSFailure::Untrusted,
       "Sertifika doğrulanamadı — Ayarlar'dan CA sertifikası (server.crt) seçin"},
      {base::errorf("%w: ping: context deadline exceeded", errKeepaliveUnanswered), 2s, TLSFailure::None,
       "bağlantı koptu (sunucu keepalive'a yanıt vermedi), 2s sonra yeniden denenecek"},
  };
  for (const auto& c : cases) EXPECT_EQ(retryText(c.result, c.wait, c.tls), c.want);
}

TEST(FatalErrorChain, FoundThroughWrappingWithItsMessageAndCause) {
  auto err = FatalError{"token gecersiz — sunucu 401 dondu", std::nullopt}.toError().wrap("baglanilamadi");
  auto fe = FatalError::find(err);
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Msg, "token gecersiz — sunucu 401 dondu");
  EXPECT_FALSE(fe->Cause);
  EXPECT_FALSE(FatalError::find(errRateLimited.wrap("x")));
  EXPECT_EQ(errSessionReplaced.text(), "oturum baska bir baglantiyla degistirildi");
}

}  // namespace
}  // namespace agent::core
