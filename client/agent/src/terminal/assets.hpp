#pragma once
// The files of the managed shell profiles, compiled into the program (the
// zshassets folder of the sources, generated into a byte-array source file).
#include <span>
#include <string_view>

namespace agent::terminal {

struct embeddedFile {
  std::string_view path;  // "zshassets/zdotdir/.zshrc": '/'-separated, from the top of the tree
  std::string_view data;
};

// Sorted by path, so that a folder's files are contiguous and follow their parent's.
std::span<const embeddedFile> embeddedAssets();

}  // namespace agent::terminal
