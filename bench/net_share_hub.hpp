#pragma once
// The stand-in of the namespace rows: a service::Server in this process,
// inside the hub namespace, on a TLS link from a test CA, its log in a file;
// and the waits on what its nodes report of their paths.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"
#include "net_share_netns.hpp"
#include "service/service.hpp"

namespace bench::share {

// The namespaces and the stand-in in the hub, on the hub's address with a
// test CA's certificate. A row's rig derives from it, so that whatever the
// row adds is stopped before the stand-in and the namespaces go.
struct Hub {
  std::unique_ptr<ShareNamespaces> ns;
  std::unique_ptr<service::Server> standIn;
  std::string caPath;  // the CA of the link's certificate, in the row's folder
};

// Fills `hub`, the stand-in running `script` with its log in `dir`; fails
// with "skipped: ..." when namespaces cannot be made here.
base::Result<void> startHub(Hub& hub, const std::filesystem::path& dir, service::NetScript script);

// iperf3 -s in the namespace at `p` on `port` (on `bind` alone when given),
// once it listens; its log in `dir`.
base::Result<fixtures::ChildProcess> startIperfServer(const ShareNamespaces& ns, Place p,
                                                      const std::filesystem::path& dir, std::uint16_t port,
                                                      const std::string& bind = {});

// Whether the node's newest report has peers, every one on `path`.
bool allPaths(const service::NetStatusRecord& r, const char* path);
// The node's peers' paths as it last reported them: "direct (1 ms), relay".
std::string pathsText(const service::Server& server, const std::string& node);
// Waits until every one of `nodes` reports all its peers on `path`; the
// failure names the paths each reported last.
base::Result<void> awaitPaths(const service::Server& server, const std::vector<std::string>& nodes, const char* path,
                              std::chrono::seconds wait);

}  // namespace bench::share
