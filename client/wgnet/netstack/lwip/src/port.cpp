// lwIP's port: time, randomness, initial sequence numbers and the thread check.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "lwip/arch.h"
#include "lwip/sys.h"
#include "lwip_hooks.h"
#include "lwip_port.hpp"

namespace {

std::atomic<std::thread::id> coreThread{};

std::mutex isnKeyMu;
std::array<unsigned char, 32> isnKey{};  // guarded by isnKeyMu

void randomBytes(void* out, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    base::defaultLogger().error("lwip rastgele sayi uretilemedi");
    std::abort();
  }
}

}  // namespace

namespace netstack::lwipport {

void bindCoreThread() { coreThread.store(std::this_thread::get_id()); }
void releaseCoreThread() { coreThread.store(std::thread::id{}); }

void rekeyISN() {
  std::lock_guard lock(isnKeyMu);
  randomBytes(isnKey.data(), isnKey.size());
}

}  // namespace netstack::lwipport

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t qn_lwip_rand(void) {
  uint32_t value;
  randomBytes(&value, sizeof value);
  return value;
}

void qn_lwip_assert_failed(const char* message, const char* file, int line) {
  base::defaultLogger().error("lwip dogrulamasi basarisiz", "hata", std::string(message), "yol",
                              std::string(file) + ":" + std::to_string(line));
  std::fprintf(stderr, "lwip assertion failed: %s at %s:%d\n", message, file, line);
  std::abort();
}

void qn_lwip_assert_core_locked(void) {
  if (coreThread.load() != std::this_thread::get_id()) qn_lwip_assert_failed("lwIP called off the stack thread", "", 0);
}

// RFC 6528: ISN = M + F(local ip, local port, remote ip, remote port, key), with
// M a 4 µs clock and F a keyed hash (SHA-256 over the key and the four-tuple).
u32_t qn_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port) {
  unsigned char input[32 + 12];
  {
    std::lock_guard lock(isnKeyMu);
    std::memcpy(input, isnKey.data(), 32);
  }
  const u32_t lip = ip4_addr_get_u32(local_ip);
  const u32_t rip = ip4_addr_get_u32(remote_ip);
  std::memcpy(input + 32, &lip, 4);
  std::memcpy(input + 36, &rip, 4);
  std::memcpy(input + 40, &local_port, 2);
  std::memcpy(input + 42, &remote_port, 2);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input, sizeof input, digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  u32_t hash;
  std::memcpy(&hash, digest, sizeof hash);
  using namespace std::chrono;
  const auto ticks = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 4;
  return hash + static_cast<u32_t>(ticks);
}

}  // extern "C"
