#pragma once
// Reading and planting whole files in the terminal tests' throw-away trees.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace agent::terminal::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file at `p` with its missing folders, in place of whatever was there.
inline void put(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace agent::terminal::testing
