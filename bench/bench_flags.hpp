#pragma once
// The benchmarks' command lines: "--name N" for a count (at least 1),
// "--name TEXT" for a text, "--name" alone to turn something off; anything
// else is passed over, so that a wrong flag leaves the defaults.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct FlagTable {
  std::vector<std::pair<std::string, int*>> counts{};
  std::vector<std::pair<std::string, std::string*>> texts{};
  std::vector<std::pair<std::string, bool*>> offs{};
};

inline void parseFlags(int argc, char** argv, const FlagTable& table) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool value = i + 1 < argc;
    for (const auto& [name, to] : table.offs)
      if (flag == name) *to = false;
    for (const auto& [name, to] : table.counts)
      if (flag == name && value) *to = std::max(1, std::atoi(argv[++i]));
    for (const auto& [name, to] : table.texts)
      if (flag == name && value) *to = argv[++i];
  }
}

}  // namespace bench
