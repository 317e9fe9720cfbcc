#pragma once
// The two paths of the node relay benchmark, each a sink and a source
// process of this program in role mode, and the measured run over one:
//   (a) two agents' nodes on one stand-in, their WireGuard packets relayed
//       over the TLS links;
//   (b) kernel sockets in two namespaces joined by wireguard-go.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/child_process.hpp"

namespace bench::relay {

struct RunPlan {
  std::uint64_t bytes = 256ull << 20;  // per bulk run
  int echoes = 2000;
  std::filesystem::path perfData{};  // when set: a profile of the sender during the 1-stream run
};

// A node process: the role process and, for (b), the wireguard-go daemon
// that carries its packets.
struct NodeProcess {
  pid_t role = -1;
  pid_t device = -1;  // -1: the role process is its own device
};

// What one bulk run cost, in CPU seconds per GiB moved.
struct BulkFigures {
  double gbit = 0;
  double senderRole = 0, senderDevice = 0;
  double receiverRole = 0, receiverDevice = 0;
  double standIn = 0;
  double sender() const { return senderRole + senderDevice; }
  double receiver() const { return receiverRole + receiverDevice; }
};

struct PathFigures {
  std::string error;  // empty when measured
  BulkFigures one, four;
  double p50 = 0, p99 = 0;  // microseconds
  std::string note;         // what else the path reported
};

// The role processes of one path, started and ready.
struct PathProcesses {
  fixtures::ChildProcess sink;
  fixtures::ChildProcess source;
  NodeProcess sender, receiver;
  pid_t standIn = -1;
};

// Starts this program in role mode (through `prefix`, e.g. `ip netns exec
// NS`) with its input on a pipe and its errors in `log`.
base::Result<fixtures::ChildProcess> startRole(const std::vector<std::string>& prefix,
                                               const std::vector<std::string>& args, const std::filesystem::path& log);
// The first line of a role with `key` (or a line naming its error).
base::Result<boost::json::object> awaitRoleLine(fixtures::ChildProcess& role, const char* key);
// A command to a role and its answer.
base::Result<boost::json::object> ask(fixtures::ChildProcess& role, const std::string& command);

// A warm-up, bulk runs with 1 and 4 streams, then the echoes.
PathFigures measurePath(PathProcesses& p, const RunPlan& plan);

// Stops a role by closing its input, as the parent ends it.
void endRole(fixtures::ChildProcess& role);

}  // namespace bench::relay
