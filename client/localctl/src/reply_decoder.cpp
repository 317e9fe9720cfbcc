#include "localctl/reply_decoder.hpp"

#include "base/json.hpp"
#include "base/sprintf.hpp"

namespace localctl {

base::Result<bool> ReplyDecoder::feed(std::string_view bytes) {
  if (failed_) return base::fail(*failed_);
  if (scanner_.done()) return true;
  auto used = scanner_.feed(bytes);
  if (!used) {
    failed_ = std::move(used.error());
    return base::fail(*failed_);
  }
  if (text_.size() + *used > kMaxReplySize) {
    failed_ = base::errorf("kontrol soketi yaniti %d bayttan buyuk", kMaxReplySize);
    return base::fail(*failed_);
  }
  text_.append(bytes.substr(0, *used));
  return scanner_.done();
}

base::Result<Response> ReplyDecoder::finish() {
  if (failed_) return base::fail(*failed_);
  // A peer that closed without a byte said nothing at all.
  if (text_.empty()) return base::fail("EOF");
  if (auto end = scanner_.finish(); !end) return base::fail(std::move(end.error()));
  Response reply;
  if (auto decoded = base::json::decode(text_, reply); !decoded) return base::fail(std::move(decoded.error()));
  return reply;
}

}  // namespace localctl
