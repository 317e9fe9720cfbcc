#pragma once
// A node's transport without a link: it keeps every control message and
// every group of relay frames it is handed, and can be told to fail either.
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wgnet/transport.hpp"

namespace wgtest {

class recordingTransport final : public wgnet::Transport {
 public:
  boost::asio::awaitable<base::Result<void>> SendBinary(base::Context, base::ByteView frame) override {
    std::lock_guard lock(mu);
    batches.push_back({base::Bytes(frame.begin(), frame.end())});
    co_return result();
  }
  boost::asio::awaitable<base::Result<void>> SendEncoded(base::Context, std::string encoded,
                                                         std::string_view type) override {
    std::lock_guard lock(mu);
    if (failControl) co_return base::fail("link down");
    controls.emplace_back(std::string(type), std::move(encoded));
    co_return base::Result<void>();
  }
  boost::asio::awaitable<base::Result<void>> SendBinaryBatch(base::Context,
                                                             std::span<const base::ByteView> frames) override {
    std::vector<base::Bytes> batch;
    for (const auto& f : frames) batch.emplace_back(f.begin(), f.end());
    std::lock_guard lock(mu);
    batches.push_back(std::move(batch));
    co_return result();
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> controls;  // type, encoded
  std::vector<std::vector<base::Bytes>> batches;              // one per send, frames in order
  bool fail = false;                                          // frame sends fail with "link down"
  bool failControl = false;                                   // control sends fail with "link down", unrecorded

 private:
  base::Result<void> result() const {
    return fail ? base::Result<void>(base::fail("link down")) : base::Result<void>();
  }
};

}  // namespace wgtest
