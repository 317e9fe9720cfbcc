#pragma once
// A reply of the local control socket decoded while its bytes arrive: the
// first JSON value the peer sends, up to its end and no further, at most
// kMaxReplySize bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_scan.hpp"
#include "localctl/messages.hpp"

namespace localctl {

inline constexpr std::size_t kMaxReplySize = 4 << 20;

class ReplyDecoder {
 public:
  // Takes the next bytes: true once the reply is complete, when the bytes
  // after it are no longer wanted. Fails for a syntax error or a reply that
  // outgrows kMaxReplySize; every later call fails the same way.
  base::Result<bool> feed(std::string_view bytes);
  // The reply, once complete or once the peer has ended the stream. A reply
  // whose values have the wrong types fails as a whole.
  base::Result<Response> finish();

 private:
  base::json::FirstValueScanner scanner_;
  std::string text_;
  std::optional<base::Error> failed_;
};

}  // namespace localctl
