#pragma once
// The desktop's log file, rotated by size.
//
// A write that would take the current file past `max` bytes first moves the
// files along ("<path>.1" becomes "<path>.2", the current file "<path>.1",
// the oldest beyond `keep` files falls away) and starts an empty file; a
// single write larger than `max` still goes whole into a fresh file. Writes,
// rotation and closing are serialised by the file's own lock, so records
// from any thread land as whole lines.
//
// Once closed, or once a rotation could not reopen the file, every write
// fails with errFileClosed: file logging stops until the desktop restarts.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "desktop/desktop_logger.hpp"

namespace desktop {

// Written by a closed rotatingFile.
extern const base::Error errFileClosed;  // "file already closed"

class rotatingFile final : public base::LogSink, public closer {
 public:
  rotatingFile(std::string path, std::int64_t max, int keep) : path_(std::move(path)), max_(max), keep_(keep) {}
  ~rotatingFile() override;
  rotatingFile(const rotatingFile&) = delete;
  rotatingFile& operator=(const rotatingFile&) = delete;

  // The count written, or the failure of the rotation or of the write (the
  // bytes of a partial write still count towards the file's size).
  base::Result<std::size_t> Write(std::string_view p);
  // Closes the file once; later calls succeed and do nothing.
  base::Result<void> Close() override;

  // As a log sink: a line that cannot be written is dropped.
  void write(std::string_view line) override { (void)Write(line); }

 private:
  friend base::Result<std::shared_ptr<rotatingFile>> newRotatingFile(std::string path, std::int64_t max, int keep);

  // Both with mu_ held.
  base::Result<void> open();
  base::Result<void> rotate();

  std::mutex mu_;
  const std::string path_;
  const std::int64_t max_;
  const int keep_;  // files kept, the current one included
  int fd_ = -1;
  std::int64_t size_ = 0;  // bytes in the current file, as far as known
};

// Creates the file's folder (0700, parents included) and opens the file for
// appending, creating it 0600. A symbolic link, or a file of another user, in
// the file's place is refused: the folder may be a shared temporary one.
base::Result<std::shared_ptr<rotatingFile>> newRotatingFile(std::string path, std::int64_t max, int keep);

}  // namespace desktop
