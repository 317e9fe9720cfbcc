#pragma once
// A response body whose every single read is bounded: a read that waits
// longer than the limit cancels the whole request, so a local service that
// stalls in the middle of a body cannot hold the request open for ever.
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "origin/origin_client.hpp"

namespace agent::tunnels {

class idleBody : public origin::BodyReader {
 public:
  // `r` stays owned by the caller and must outlive this object.
  idleBody(origin::BodyReader& r, base::Duration d, base::CancelFunc cancel)
      : r_(r), d_(d), cancel_(std::move(cancel)) {}

  boost::asio::awaitable<base::Result<origin::ReadResult>> read(std::span<std::uint8_t> buf) override;
  origin::HeaderMap trailers() const override { return r_.trailers(); }
  void close() override { r_.close(); }

 private:
  origin::BodyReader& r_;
  const base::Duration d_;
  const base::CancelFunc cancel_;
};

}  // namespace agent::tunnels
