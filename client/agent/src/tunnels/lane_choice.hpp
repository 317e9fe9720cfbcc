#pragma once
// Which thread serves a request. On the link's own thread a small exchange
// costs no hand-off between threads (two wake-ups and a task switch each
// way, the largest share of a small request's CPU); on an origin lane a large
// body is read and framed without holding up the link's reading and writing.
// What a tunnel's recent exchanges moved decides: a tunnel whose exchanges
// are mostly small stays on the link's thread. Announced lengths are not
// enough: gRPC calls and chunked answers announce none, however small.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace agent::tunnels {

// A body above this is large.
inline constexpr std::int64_t largeBodyBytes = 64 * 1024;

class laneChoice {
 public:
  // Whether a request of `tunnelID` (with a body of `contentLength` bytes,
  // -1 unknown, when `hasBody`) should go to a lane.
  bool wantsLane(const std::string& tunnelID, bool hasBody, std::int64_t contentLength);
  // An exchange of `tunnelID` ended, its larger body `bytes` long.
  void exchanged(const std::string& tunnelID, std::int64_t bytes);

 private:
  // The tunnels remembered at most: ids come from the service, so the table
  // starts over rather than grow without end.
  static constexpr std::size_t maxTunnels = 256;

  std::mutex mu_;
  // Per tunnel, the recent share of large exchanges in 1/256ths, decaying by
  // an eighth with each exchange.
  std::unordered_map<std::string, unsigned> largeShare_;
};

}  // namespace agent::tunnels
