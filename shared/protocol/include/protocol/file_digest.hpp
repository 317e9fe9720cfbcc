#pragma once
// The digest both ends of a file transfer compare: SHA-256 of every byte, as
// 64 lower-case hexadecimal digits ("sha256" of "file_end" and "file_done").
#include <memory>
#include <string>

#include "base/bytes.hpp"

namespace protocol {

class FileDigest {
 public:
  FileDigest();
  ~FileDigest();
  FileDigest(FileDigest&&) noexcept;
  FileDigest& operator=(FileDigest&&) noexcept;

  void update(base::ByteView bytes);
  // The digest of everything so far; the running state is left as it was.
  std::string hex() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace protocol
