#pragma once
// An agent whose link grants file transfer and the screen permission, with
// its transfer folder in a private temporary folder, and what the tests of
// transfers check on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "base/worker_pool.hpp"
#include "core_itest_util.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "protocol/file_digest.hpp"
#include "service/file_transfer.hpp"

namespace agent::testing {

namespace fs = std::filesystem;

struct filesLink {
  std::optional<fixtures::TempDir> tmp;
  fs::path dir;  // the transfer folder (not made in advance)
  linked l;
  service::Connection& conn() { return *l.conn; }
};

// The download rate is raised so that no test waits for the product's pace.
inline filesLink startFilesLink(const std::function<void(Options&)>& tweak = {}) {
  filesLink f;
  auto tmp = fixtures::TempDir::create("quarno-files");
  if (!tmp) {
    ADD_FAILURE() << tmp.error().text();
    return f;
  }
  f.tmp.emplace(std::move(*tmp));
  f.dir = *f.tmp / "transfers";
  Options o = pinnedOptions();
  o.FileDir = f.dir.string();
  o.timings.FileRate = std::int64_t{4} << 30;
  if (tweak) tweak(o);
  service::Options so;
  protocol::AgentSettings s;
  s.AllowScreen = true;
  so.handshake.ack.Settings = s;
  f.l = connectAgent(std::move(o), so);
  return f;
}

inline base::Bytes randomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937_64 gen(seed);
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

inline std::string digestOf(base::ByteView data) {
  protocol::FileDigest d;
  d.update(data);
  return d.hex();
}

// The digest the system's own tool computes.
inline std::string sha256sum(const fs::path& path) {
  auto child = fixtures::ChildProcess::start({.program = "/usr/bin/sha256sum", .args = {path.string()}});
  if (!child) return "sha256sum: " + child.error().text();
  auto line = child->readLine(std::chrono::seconds(30));
  return line ? line->substr(0, 64) : "sha256sum: " + line.error().text();
}

inline void writeFile(const fs::path& path, base::ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Names of the folder's entries, the hidden folder of partial uploads included.
inline std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The folder once it holds exactly `want` (besides an empty hidden folder), or what it held at the end.
inline std::set<std::string> awaitEntries(const fs::path& dir, const std::set<std::string>& want,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto now = entries(dir);
    if (now.contains(".quarno-partial") && entries(dir / ".quarno-partial").empty()) now.erase(".quarno-partial");
    if (now == want || std::chrono::steady_clock::now() > end) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Keeps every thread of the worker pool busy while it lives, so that an
// upload's writes wait and its queue fills as behind a slow disk.
class blockedPool {
 public:
  blockedPool() {
    for (int i = 0; i < 16; ++i) {
      boost::asio::post(base::workerPool(), [release = release_] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
  }
  ~blockedPool() { release_->store(true); }
  blockedPool(const blockedPool&) = delete;
  blockedPool& operator=(const blockedPool&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace agent::testing
