#pragma once
// Where the first JSON value of a byte stream ends, found while the bytes
// arrive, so that a reader can stop right there: it neither waits for the
// peer to end the stream nor buffers what follows the value. The syntax rules
// are those of parse(); nothing is built while scanning.
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace base::json {

class FirstValueScanner {
 public:
  FirstValueScanner();
  ~FirstValueScanner();
  FirstValueScanner(const FirstValueScanner&) = delete;
  FirstValueScanner& operator=(const FirstValueScanner&) = delete;

  // Scans the next bytes. Returns how many of them belong to the value (with
  // the white space around it): all of them until the value ends, then
  // possibly fewer. A syntax error is final; its offset counts from the
  // start of the stream.
  Result<std::size_t> feed(std::string_view bytes);
  // The stream has ended: closes a value that only the end can close (a
  // number at the top level), or fails as parse() fails for a truncated text.
  Result<void> finish();
  // True once the whole value has been seen.
  bool done() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::json
