// Runs one fuzz target over files named on the command line, or over standard
// input when there are none (the way AFL++ feeds it). With afl-g++-fast the
// stdin mode loops in persistent mode.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "fuzz_target.hpp"

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream f(argv[i], std::ios::binary);
      if (!f) {
        std::cerr << "cannot read " << argv[i] << "\n";
        return 2;
      }
      std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), {});
      fuzzOne(data.data(), data.size());
    }
    std::cout << "replayed " << (argc - 1) << " inputs\n";
    return 0;
  }
#ifdef __AFL_FUZZ_TESTCASE_LEN
  __AFL_INIT();
  unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    std::vector<std::uint8_t> data(buf, buf + __AFL_FUZZ_TESTCASE_LEN);
    fuzzOne(data.data(), data.size());
  }
#else
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(std::cin)), {});
  fuzzOne(data.data(), data.size());
#endif
  return 0;
}
