// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dockerapi/body.hpp"

#include <algorithm>
#include <cstring>

#include "base/json_scan.hpp"
#include "body_reading.hpp"

namespace dockerapi {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kChunk = 32 * 1024;

class BytesBody final : public RequestBody {
 public:
  explicit BytesBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

}  // namespace

std::shared_ptr<RequestBody> bytesBody(std::string data) { return std::make_shared<BytesBody>(std::move(data)); }

asio::awaitable<base::Result<std::string>> readUpTo(ResponseBody& body, std::size_t limit, bool keepOnError) {
  std::string out;
  while (out.size() < limit) {
    const std::size_t at = out.size();
    out.resize(at + std::min(kChunk, limit - at));
    auto r = co_await body.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + at, out.size() - at));
    if (!r) {
      out.resize(at);
      if (keepOnError) break;
      co_return base::fail(std::move(r.error()));
    }
    out.resize(at + r->n);
    if (r->eof) break;
  }
  co_return out;
}

asio::awaitable<base::Result<std::string>> firstJSONValue(ResponseBody& body, std::size_t limit) {
  base::json::FirstValueScanner scanner;
  std::string out;
  std::string chunk;
  while (out.size() < limit) {
    chunk.resize(std::min(kChunk, limit - out.size()));
    auto r = co_await body.read(std::span(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()));
    if (!r) co_return base::fail(std::move(r.error()));
    const std::string_view got(chunk.data(), r->n);
    auto used = scanner.feed(got);
    if (!used) co_return base::fail(std::move(used.error()));
    out.append(got.substr(0, *used));
    if (scanner.done()) co_return out;
    if (r->eof) break;
  }
  // The body (or the bound) ended first: only a value that the end closes is whole.
  if (auto finished = scanner.finish(); !finished) co_return base::fail(std::move(finished.error()));
  co_return out;
}

}  // namespace dockerapi
