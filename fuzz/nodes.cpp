// Server-sent node hints and node cache texts: the first byte picks which.
// Hints go through normalisation, the ranking and a "hello_ack" into a node
// book; a cache text is written to a file and loaded. Nothing may crash, and
// the book never keeps more hints than its bound.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "fuzz_target.hpp"
#include "nodes/node_addr.hpp"
#include "nodes/node_book.hpp"
#include "nodes/node_cache.hpp"
#include "nodes/node_rank.hpp"

namespace {

const base::Time now = base::Time::fromUnix(1'700'000'000);

void hints(std::string_view text) {
  std::vector<protocol::NodeHint> sent;
  if (!base::json::decode(text, sent)) return;
  for (const auto& h : sent) (void)agent::nodes::isIPHost(h.Address);
  for (const std::string seed : {"seed.example:443", "10.0.0.1:443"}) {
    auto ranked = agent::nodes::rankNodes({{seed}, sent, "n1", {}, {}});
    if (ranked.size() > sent.size() + 1) std::abort();
    agent::nodes::nodeBook book(agent::nodes::bookOptions{});
    book.setSeeds({seed});
    protocol::HelloAck ack;
    ack.Nodes = sent;
    ack.NodeID = sent.empty() ? "" : sent.front().NodeID;
    book.connected(seed, ack);
    if (book.snapshot().candidates.size() > agent::nodes::maxHints + 1) std::abort();
    (void)book.prevNodeFor(seed);
  }
}

// A private folder for the cache file, removed when the driver ends.
struct cacheDir {
  cacheDir() {
    char dir[] = "/tmp/fuzz-nodes-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path = dir;
  }
  ~cacheDir() {
    ::unlink((path + "/nodes.json").c_str());
    ::rmdir(path.c_str());
  }
  std::string path;
};

void cache(std::string_view text) {
  static const cacheDir dir;
  const std::string path = dir.path + "/nodes.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  auto got = agent::nodes::loadNodeCache(path, "seed.example:443", now);
  if (got && (got->Nodes.empty() || got->Nodes.size() > agent::nodes::maxCacheNodes)) std::abort();
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    hints(in);
  } else {
    cache(in);
  }
}
