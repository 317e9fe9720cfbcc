#include "net_share_netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "fixtures/child_process.hpp"

namespace bench::share {

std::string ShareNamespaces::unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (fixtures::runShell("command -v ip >/dev/null").exit != 0) return "ip (iproute2) is not installed";
  const std::string probe = "qnbdprobe" + std::to_string(::getpid());
  auto made = fixtures::runShell("ip netns add " + probe + " && ip netns del " + probe);
  if (made.exit != 0) return "cannot make a network namespace: " + made.output;
  return {};
}

base::Result<std::unique_ptr<ShareNamespaces>> ShareNamespaces::create() {
  std::unique_ptr<ShareNamespaces> n(new ShareNamespaces());
  const std::string tag = std::to_string(::getpid());
  n->names_[0] = "qnbdH" + tag;
  n->names_[1] = "qnbdA" + tag;
  n->names_[2] = "qnbdB" + tag;
  const std::string& hub = n->names_[0];
  const std::string& user = n->names_[1];
  const std::string& owner = n->names_[2];
  // Every command names its namespace (`ip -n`); none touches the caller's.
  const std::string script =
      "set -e\n"
      "ip netns add " +
      hub + "\nip netns add " + user + "\nip netns add " + owner +
      "\n"
      "ip -n " +
      hub + " link add hubA type veth peer name hub0 netns " + user +
      "\n"
      "ip -n " +
      hub + " link add hubB type veth peer name hub0 netns " + owner +
      "\n"
      "ip -n " +
      user + " link add direct0 type veth peer name direct0 netns " + owner +
      "\n"
      "ip -n " +
      hub + " addr add " + kStandInAddress +
      "/32 dev lo\n"
      "ip -n " +
      hub +
      " addr add 10.78.1.1/24 dev hubA\n"
      "ip -n " +
      hub +
      " addr add 10.78.2.1/24 dev hubB\n"
      "ip -n " +
      user +
      " addr add 10.78.1.2/24 dev hub0\n"
      "ip -n " +
      user +
      " addr add 10.78.3.1/24 dev direct0\n"
      "ip -n " +
      owner +
      " addr add 10.78.2.2/24 dev hub0\n"
      "ip -n " +
      owner +
      " addr add 10.78.3.2/24 dev direct0\n"
      "for ns in " +
      hub + " " + user + " " + owner +
      "; do\n"
      "  for dev in $(ip -n $ns -o link show | awk -F': ' '{print $2}' | cut -d@ -f1); do\n"
      "    ip -n $ns link set $dev up\n"
      "  done\n"
      "done\n"
      "ip -n " +
      user + " route add " + kStandInAddress +
      "/32 via 10.78.1.1\n"
      "ip -n " +
      owner + " route add " + kStandInAddress + "/32 via 10.78.2.1\n";
  auto made = fixtures::runShell(script);
  if (made.exit != 0) return base::fail("namespaces: " + made.output);
  return n;
}

ShareNamespaces::~ShareNamespaces() {
  for (const auto& ns : names_)
    if (!ns.empty()) fixtures::runShell("ip netns del " + ns + " 2>/dev/null");
}

long long udpReceiveDrops(const ShareNamespaces& ns, Place p) {
  const auto snmp = fixtures::runShell("ip netns exec " + ns.name(p) + " grep '^Udp:' /proc/net/snmp");
  std::istringstream lines(snmp.output);
  std::string names, values;
  if (snmp.exit != 0 || !std::getline(lines, names) || !std::getline(lines, values)) return -1;
  std::istringstream n(names), v(values);
  for (std::string name, value; n >> name && v >> value;)
    if (name == "RcvbufErrors") return std::atoll(value.c_str());
  return -1;
}

base::Result<void> ShareNamespaces::enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail("namespace " + ns + ": " + std::strerror(errno));
  const int rc = ::setns(fd, CLONE_NEWNET);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail("setns " + ns + ": " + std::strerror(err));
  return {};
}

}  // namespace bench::share
