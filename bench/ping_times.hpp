#pragma once
// ping's own round trips, read from its output, and their percentiles.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace bench {

// The `q` quantile (0..1) of `v`, by nearest rank; 0 for none.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

// Each reply's "time=X ms" in ping's output, in milliseconds.
inline std::vector<double> pingTimes(const std::string& output) {
  std::vector<double> out;
  static const std::regex time(R"(time=([0-9.]+) ms)");
  for (std::sregex_iterator it(output.begin(), output.end(), time), end; it != end; ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

}  // namespace bench
