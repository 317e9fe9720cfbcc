#pragma once
// An upload on disk. The name it will have is reserved in the transfer
// folder at once (an empty file made with O_EXCL, mode 0600), so that two
// uploads never pick the same name; the bytes go to a side file in the
// hidden folder ".quarno-partial" of the same folder, which the listing
// never shows. commit() puts the bytes under the reserved name only once
// they reached stable storage; anything else removes both files. The side
// file's name and lock let a later sweep remove both should the process die
// first (interrupted_uploads.hpp).
//
// Blocking calls: use it from base's worker pool (create() too may run on
// the read loop: it only makes a folder and opens files).
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace agent::files {

inline constexpr std::string_view partialFolderName = ".quarno-partial";

// Creates `dir`/UniqueFileName(name, n) for the first n below 1000 whose name
// is free: write-only, O_EXCL, mode 0600. The open descriptor and the name.
struct createdFile {
  int fd = -1;
  std::string name;
};
base::Result<createdFile> createUnique(const std::string& dir, const std::string& name);

class partialUpload {
 public:
  // The transfer folder must exist; `name` is a cleaned name.
  static base::Result<std::unique_ptr<partialUpload>> create(const std::string& dir, const std::string& name);
  ~partialUpload();  // discard() unless committed
  partialUpload(const partialUpload&) = delete;
  partialUpload& operator=(const partialUpload&) = delete;

  const std::string& name() const { return name_; }
  // Appends every piece, in order.
  base::Result<void> write(std::span<const base::ByteView> pieces);
  // fsync, close, rename over the reserved name, fsync of the folder. On
  // failure both files are gone.
  base::Result<void> commit();
  // Closes and removes both files; again does nothing.
  void discard();

 private:
  partialUpload(int dirFd, int sideDirFd, int fd, std::string name, std::string sideName)
      : dirFd_(dirFd), sideDirFd_(sideDirFd), fd_(fd), name_(std::move(name)), sideName_(std::move(sideName)) {}

  int dirFd_ = -1;      // the transfer folder
  int sideDirFd_ = -1;  // its hidden folder
  int fd_ = -1;         // the side file, locked while open
  std::string name_;
  std::string sideName_;
  bool done_ = false;
};

}  // namespace agent::files
