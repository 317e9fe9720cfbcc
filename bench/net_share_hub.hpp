#pragma once
// The stand-in of the namespace rows: a service::Server in this process,
// inside the hub namespace, on a TLS link from a test CA, its log in a file;
// and the waits on what its nodes report of their paths.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net_share_netns.hpp"
#include "service/service.hpp"

namespace bench::share {

// The stand-in on the hub's address with `script`; the CA its link's
// certificate comes from is written to `caPath` in `dir`, its log beside it.
base::Result<std::unique_ptr<service::Server>> startHubStandIn(const ShareNamespaces& ns,
                                                               const std::filesystem::path& dir, std::string& caPath,
                                                               service::NetScript script);

// Whether the node's newest report has peers, every one on `path`.
bool allPaths(const service::NetStatusRecord& r, const char* path);
// The node's peers' paths as it last reported them: "direct (1 ms), relay".
std::string pathsText(const service::Server& server, const std::string& node);
// Waits until every one of `nodes` reports all its peers on `path`; the
// failure names the paths each reported last.
base::Result<void> awaitPaths(const service::Server& server, const std::vector<std::string>& nodes, const char* path,
                              std::chrono::seconds wait);

}  // namespace bench::share
