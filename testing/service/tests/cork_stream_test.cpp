// The link's cork: what is written while corked stays off the wire until
// the cork ends, and then leaves in order, in one write.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>
#include <vector>

#include "cork_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Cork = service::CorkStream<boost::beast::tcp_stream>;

struct Pair {
  asio::io_context ioc;
  Cork cork{ioc};
  tcp::socket peer{ioc};

  Pair() {
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    boost::beast::get_lowest_layer(cork).socket().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  // Runs what is ready now and says how many bytes reached the peer.
  std::size_t settle() {
    ioc.restart();
    ioc.poll();
    for (int i = 0; i < 50 && peer.available() == 0; ++i) {
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(2));
    }
    return peer.available();
  }
  std::string take(std::size_t n) {
    std::string out(n, '\0');
    asio::read(peer, asio::buffer(out));
    return out;
  }
};

TEST(CorkStream, CorkedWritesCompleteAtOnceAndLeaveTogetherOnUncork) {
  Pair p;
  p.cork.cork();
  std::vector<std::size_t> completed;
  for (std::string_view piece : {"one,", "two,", "three"})
    p.cork.async_write_some(asio::buffer(piece), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      completed.push_back(n);
    });
  EXPECT_EQ(p.settle(), 0u);  // nothing on the wire while corked
  EXPECT_EQ(completed, (std::vector<std::size_t>{4, 4, 5}));

  bool flushed = false;
  p.cork.async_uncork([&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    flushed = true;
  });
  EXPECT_EQ(p.settle(), 13u);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(p.take(13), "one,two,three");
}

TEST(CorkStream, AWriteOutsideACorkCompletesOnceWrittenAndAfterWhatCameFirst) {
  Pair p;
  p.cork.cork();
  p.cork.async_write_some(asio::buffer(std::string_view("first,")), [](boost::system::error_code, std::size_t) {});
  bool uncorked = false, direct = false;
  p.cork.async_uncork([&](boost::system::error_code, std::size_t) { uncorked = true; });
  // Like a pong the reader sends while the batch is on its way.
  p.cork.async_write_some(asio::buffer(std::string_view("second")), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 6u);
    EXPECT_TRUE(uncorked);
    direct = true;
  });
  for (int i = 0; i < 20 && p.settle() < 12u; ++i) {
  }
  EXPECT_TRUE(direct);
  EXPECT_EQ(p.take(12), "first,second");

  // A write the socket refuses is told so.
  boost::beast::get_lowest_layer(p.cork).socket().shutdown(tcp::socket::shutdown_send);
  boost::system::error_code failed;
  p.cork.async_write_some(asio::buffer(std::string_view("x")),
                          [&](boost::system::error_code ec, std::size_t) { failed = ec; });
  p.settle();
  EXPECT_TRUE(failed);
}

}  // namespace
