#pragma once
// Stand-ins for what a TUN driver talks to: a command runner that records
// each command line and answers from a script, and a device that only has a
// name.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tun/device.hpp"
#include "wgnet/os_net.hpp"

namespace wgnet::testing {

struct runnerRecord {
  // "program arg arg ...", in the order run.
  std::vector<std::string> lines;
  // The answer to the command whose line begins with the key; others succeed silently.
  std::map<std::string, CmdOutput> answers;
};

CmdRunner recordingRunner(std::shared_ptr<runnerRecord> rec);

// A device that tells its name and carries no packets.
std::unique_ptr<tun::Device> namedDevice(std::string name);

}  // namespace wgnet::testing
