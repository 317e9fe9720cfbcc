#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_client_streams.hpp"

namespace testclient {

std::unique_ptr<Streams> tlsStreams(const std::string& caPem) {
  return std::make_unique<StreamsOf<beast::ssl_stream<beast::tcp_stream>>>(caPem);
}

}  // namespace testclient
