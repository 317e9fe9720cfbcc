// Runs one fuzz target:
//   fuzz_x FILE...                     replays the files (CI replays the saved corpus this way)
//   fuzz_x --mutate SECONDS FILE...    mutates the files in process for a while (fast; meant for
//                                      sanitizer builds, where AFL++'s fork server is too slow)
//   fuzz_x                             one input from standard input (AFL++'s fork-server mode)
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"

namespace {

using Input = std::vector<std::uint8_t>;

bool readFile(const char* path, Input& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// Bytes that matter to the decoders: JSON structure, escapes, UTF-8 lead bytes, frame kinds.
constexpr std::string_view kInteresting = "{}[]\":,\\u0123456789.eE+-tfn \x00\x01\x0a\x0b\x7f\x80\xc3\xe2\xf0\xff";

void mutate(Input& in, const std::vector<Input>& corpus, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:
        if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!in.empty()) in[pick(in.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)),
                  static_cast<std::uint8_t>(kInteresting[pick(kInteresting.size())]));
        break;
      case 3:
        if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size())));
        break;
      case 4: {  // duplicate a chunk (deep nesting, long runs)
        if (in.empty()) break;
        const std::size_t at = pick(in.size()), len = 1 + pick(std::min<std::size_t>(64, in.size() - at));
        Input chunk(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + len));
        for (std::size_t k = 1 + pick(16); k > 0; --k) {
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
        }
        break;
      }
      case 5: {  // splice with another input
        const Input& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        const std::size_t from = pick(other.size());
        in.resize(pick(in.size() + 1));
        in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:
        if (!in.empty()) in.resize(pick(in.size()));
        break;
    }
  }
  if (in.size() > (1u << 20)) in.resize(1u << 20);
}

int mutateFor(double seconds, const std::vector<Input>& corpus) {
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 256; ++batch, ++runs) {
      Input in = corpus[rng() % corpus.size()];
      mutate(in, corpus, rng);
      fuzzOne(in.data(), in.size());
    }
  }
  std::cout << "mutated " << runs << " inputs from " << corpus.size() << " seeds\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  double seconds = 0;
  if (argc > 2 && std::string_view(argv[1]) == "--mutate") {
    seconds = std::atof(argv[2]);
    first = 3;
  }
  if (argc > first) {
    std::vector<Input> corpus;
    for (int i = first; i < argc; ++i) {
      Input data;
      if (!readFile(argv[i], data)) {
        std::cerr << "cannot read " << argv[i] << "\n";
        return 2;
      }
      if (seconds == 0) fuzzOne(data.data(), data.size());
      corpus.push_back(std::move(data));
    }
    if (seconds > 0) return mutateFor(seconds, corpus);
    std::cout << "replayed " << corpus.size() << " inputs\n";
    return 0;
  }
  Input data((std::istreambuf_iterator<char>(std::cin)), {});
  fuzzOne(data.data(), data.size());
  return 0;
}
