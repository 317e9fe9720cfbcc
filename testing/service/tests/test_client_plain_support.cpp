#include "test_client_streams.hpp"

namespace testclient {

std::unique_ptr<Streams> plainStreams() { return std::make_unique<StreamsOf<beast::tcp_stream>>(); }

}  // namespace testclient
