// Costs of the link's envelope: Marshal (fast and slow type check), PeekType,
// frame header encode/decode, and decoding a typical request record.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"

namespace {

struct BenchPong {
  protocol::MessageType Type;
  base::Time TS;
};
QN_JSON(BenchPong, (Type, "type"), (TS, "ts"))

// Shaped like the link's "http_request".
struct BenchRequest {
  protocol::MessageType Type;
  std::uint64_t ReqID = 0;
  std::string TunnelID;
  std::string Method;
  std::string Path;
  std::string Query;
  std::map<std::string, std::vector<std::string>> Headers;
  bool HasBody = false;
  std::int64_t ContentLength = 0;
  std::string RemoteAddr;
  int HTTPMajor = 0;
  bool TETrailers = false;
  std::vector<std::string> Caps;
};
QN_JSON(BenchRequest, (Type, "type"), (ReqID, "req_id"), (TunnelID, "tunnel_id"), (Method, "method"),
        (Path, "path"), (Query, "query"), (Headers, "headers"), (HasBody, "has_body"),
        (ContentLength, "content_length,omitempty"), (RemoteAddr, "remote_addr"),
        (HTTPMajor, "http_major,omitempty"), (TETrailers, "te_trailers,omitempty"), (Caps, "caps,omitempty"))

BenchRequest typicalRequest() {
  BenchRequest r;
  r.Type = "http_request";
  r.ReqID = 184467440737095ULL;
  r.TunnelID = "tn_8f2c1d9e4b7a";
  r.Method = "POST";
  r.Path = "/api/v1/orders/12345/items";
  r.Query = "expand=true&limit=50";
  r.Headers = {{"Accept", {"application/json"}},
               {"Accept-Encoding", {"gzip, deflate, br"}},
               {"Content-Type", {"application/json; charset=utf-8"}},
               {"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"}},
               {"X-Forwarded-For", {"203.0.113.7"}},
               {"X-Request-Id", {"5f0c6a8e-3b1d-4c2a-9e7f-1a2b3c4d5e6f"}}};
  r.HasBody = true;
  r.ContentLength = 512;
  r.RemoteAddr = "203.0.113.7:51234";
  r.HTTPMajor = 1;
  r.Caps = {"body_credit"};
  return r;
}

void BM_MarshalFastPath(benchmark::State& state) {
  BenchPong pong{"pong", base::Time::nowUTC()};
  for (auto _ : state) benchmark::DoNotOptimize(protocol::Marshal(pong, "pong"));
}
BENCHMARK(BM_MarshalFastPath);

void BM_MarshalSlowPath(benchmark::State& state) {
  // "a<b" must be escaped, so the type check parses the encoding again.
  BenchPong pong{"a<b", base::Time::nowUTC()};
  for (auto _ : state) benchmark::DoNotOptimize(protocol::Marshal(pong, "a<b"));
}
BENCHMARK(BM_MarshalSlowPath);

void BM_MarshalRequest(benchmark::State& state) {
  const auto req = typicalRequest();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::Marshal(req, "http_request"));
}
BENCHMARK(BM_MarshalRequest);

std::string messageOfSize(std::size_t size) {
  std::string msg = R"({"type":"terminal_output","session_id":"s1","data":")";
  msg.append(size - msg.size() - 2, 'A');
  msg += "\"}";
  return msg;
}

void BM_PeekType1KiB(benchmark::State& state) {
  const auto msg = messageOfSize(1024);
  for (auto _ : state) benchmark::DoNotOptimize(protocol::PeekType(msg));
  state.SetBytesProcessed(state.iterations() * msg.size());
}
BENCHMARK(BM_PeekType1KiB);

void BM_PeekTypeRequest(benchmark::State& state) {
  const auto msg = *base::json::encode(typicalRequest());
  for (auto _ : state) benchmark::DoNotOptimize(protocol::PeekType(msg));
}
BENCHMARK(BM_PeekTypeRequest);

void BM_DecodeRequest(benchmark::State& state) {
  const auto msg = *base::json::encode(typicalRequest());
  for (auto _ : state) {
    BenchRequest r;
    benchmark::DoNotOptimize(base::json::decode(msg, r));
  }
  state.SetLabel(std::to_string(msg.size()) + " bytes");
}
BENCHMARK(BM_DecodeRequest);

void BM_FrameEncode(benchmark::State& state) {
  const base::Bytes payload(state.range(0), 0x42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::EncodeBodyFrame(protocol::FrameResponseBody, 42, 7, false, payload));
  }
  state.SetBytesProcessed(state.iterations() * payload.size());
}
BENCHMARK(BM_FrameEncode)->Arg(0)->Arg(16 << 10);

void BM_FrameDecode(benchmark::State& state) {
  const auto frame = protocol::EncodeBodyFrame(protocol::FrameResponseBody, 42, 7, true, base::Bytes(16 << 10, 1));
  for (auto _ : state) benchmark::DoNotOptimize(protocol::DecodeBodyFrame(frame));
}
BENCHMARK(BM_FrameDecode);

}  // namespace

// Counts heap allocations so the figures can show that decoding a frame header allocates nothing.
// The replacement operator new/delete pair below is malloc/free based on purpose; g++ cannot see
// that they match once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> gAllocations{0};
}

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
void BM_FrameDecodeAllocations(benchmark::State& state) {
  const auto frame = protocol::EncodeBodyFrame(protocol::FrameRequestBody, 1, 0, false, base::Bytes(64, 1));
  const std::size_t before = gAllocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::DecodeBodyFrame(frame));
  state.counters["allocs_per_op"] =
      benchmark::Counter(double(gAllocations.load() - before) / double(state.iterations()));
}
BENCHMARK(BM_FrameDecodeAllocations);
}  // namespace

BENCHMARK_MAIN();
