// The batched writer over a real loopback link: each batch is one transport
// write (plain and TLS), everything arrives in order, and a peer that stops
// reading fails every sender with the same error.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>

#include "base/context.hpp"
#include "link/batch_writer.hpp"
#include "link/link.hpp"
#include "link_test_server.hpp"

namespace agent::link {
namespace {

using namespace linktest;
using namespace std::chrono_literals;
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Passes everything to the link and remembers how many messages each corked batch held.
class CountingSink : public BatchSink {
 public:
  explicit CountingSink(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  asio::any_io_executor executor() const override { return link_->executor(); }
  bool corkable() const override { return link_->corkable(); }
  void cork() override {
    current_ = 0;
    link_->cork();
  }
  asio::awaitable<base::Result<void>> writeMessage(MessageKind kind, base::ByteView data,
                                                   std::optional<std::chrono::nanoseconds> timeout) override {
    ++current_;
    co_return co_await link_->writeMessage(kind, data, timeout);
  }
  asio::awaitable<base::Result<void>> uncork(std::chrono::nanoseconds timeout) override {
    batches.push_back(current_);
    co_return co_await link_->uncork(timeout);
  }
  void uncorkDiscard() override { link_->uncorkDiscard(); }
  void closeNow() override { link_->closeNow(); }

  std::vector<int> batches;

 private:
  std::shared_ptr<Link> link_;
  int current_ = 0;
};

class WriterLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  void connect(const TestServer& server, WriterLimits limits = {}, std::shared_ptr<const TlsConfig> tls = nullptr) {
    DialRequest req;
    req.url = server.url("localhost");
    req.token = "tok";
    req.tls = std::move(tls);
    auto dialled = runOn(io, [req] { return dial(base::Context::background(), req); });
    ASSERT_TRUE(dialled) << dialled.error().err.text();
    link = *dialled;
    sink = std::make_shared<CountingSink>(link);
    writer = BatchWriter::make(sink, limits);
  }

  // Sends all `sizes` at once, each from its own sender; message i is filled with byte i+1.
  std::vector<base::Result<void>> sendAll(const std::vector<std::size_t>& sizes) {
    std::deque<base::Bytes> data;
    std::vector<std::optional<base::Result<void>>> results(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto& bytes = data.emplace_back(sizes[i], static_cast<std::uint8_t>(i + 1));
      asio::co_spawn(
          io,
          [this, &results, i, view = base::ByteView(bytes)]() -> asio::awaitable<void> {
            auto r = co_await writer->write(base::Context::background(), MessageKind::Binary, view,
                                            kFrameWriteTimeout, false);
            results[i] = std::move(r);
          },
          asio::detached);
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    auto finished = [&] {
      for (const auto& r : results) {
        if (!r) return false;
      }
      return true;
    };
    while (!finished() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_one_for(10ms);
    }
    std::vector<base::Result<void>> out;
    for (auto& r : results) out.push_back(r ? std::move(*r) : base::fail("no outcome"));
    return out;
  }

  void expectOneWritePerBatch(TestServer& server) {
    struct Case {
      std::vector<std::size_t> sizes;
      std::vector<int> batches;
    };
    // The leading small message finds the writer idle and leaves at once; the
    // others queue behind it.
    const Case cases[] = {
        {{10, 300 * KiB, 300 * KiB, 300 * KiB}, {1, 1, 1, 1}},
        {{10, 200 * KiB, 200 * KiB, 100 * KiB}, {1, 3}},
        {{10, 600 * KiB, 10}, {1, 1, 1}},
    };
    std::size_t expectedMessages = 0;
    for (const auto& c : cases) {
      sink->batches.clear();
      const auto before = link->transportWrites();
      for (const auto& r : sendAll(c.sizes)) ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(sink->batches, c.batches);
      EXPECT_EQ(link->transportWrites() - before, c.batches.size()) << "one transport write per batch";

      expectedMessages += c.sizes.size();
      ASSERT_TRUE(server.waitForMessages(expectedMessages));
      auto got = server.received();
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const auto& m = got[expectedMessages - c.sizes.size() + i];
        EXPECT_FALSE(m.text);
        EXPECT_EQ(m.data, std::string(c.sizes[i], static_cast<char>(i + 1))) << "message " << i;
      }
    }
  }

  static TestPki* pki;
  asio::io_context io;
  std::shared_ptr<Link> link;
  std::shared_ptr<CountingSink> sink;
  std::shared_ptr<BatchWriter> writer;
};
TestPki* WriterLinkTest::pki = nullptr;

TEST_F(WriterLinkTest, PlainBatchLeavesInOneTransportWrite) {
  TestServer server(ServerOptions{});
  connect(server, WriterLimits{.uncorkTimeout = 100ms});
  expectOneWritePerBatch(server);

  // The batch's deadline ended with its write: a later batch, after the
  // deadline would have passed, still goes out.
  std::this_thread::sleep_for(250ms);
  for (const auto& r : sendAll({10})) EXPECT_TRUE(r) << r.error().text();
}

TEST_F(WriterLinkTest, TlsBatchLeavesInOneTransportWrite) {
  ASSERT_TRUE(pki->ok());
  TestServer server(ServerOptions::withTls(pki->serverContext("localhost")));
  auto tls = setupTLS(pki->path("ca.pem"));
  ASSERT_TRUE(tls);
  connect(server, {}, *tls);
  expectOneWritePerBatch(server);
}

TEST_F(WriterLinkTest, PeerThatStopsReadingFailsEverySenderWithTheSameError) {
  TestServer server(ServerOptions::scripted([](ServerConn&) -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(kTuple);
  }));
  connect(server, WriterLimits{.uncorkTimeout = 300ms});
  // Far more than the socket buffers of both ends hold.
  std::vector<std::size_t> sizes(48, 1 * MiB);
  auto results = sendAll(sizes);
  std::optional<std::string> text;
  std::size_t failed = 0;
  for (const auto& r : results) {
    if (r) continue;
    ++failed;
    if (!text) text = r.error().text();
    EXPECT_EQ(r.error().text(), *text);
  }
  ASSERT_GT(failed, 0u);
  EXPECT_EQ(*text, "sunucuya yazim basarisiz: context deadline exceeded");
  EXPECT_FALSE(runOn(io, [this] { return link->read(base::Context::background()); })) << "the link was closed";

  auto later = sendAll({10});
  ASSERT_FALSE(later[0]);
  EXPECT_EQ(later[0].error().text(), *text);
}

}  // namespace
}  // namespace agent::link
