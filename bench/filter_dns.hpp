#pragma once
// The virtual DNS's rate over UDP through a kernel TUN, against dnsmasq
// answering the same names from a hosts file on a veth address; dnsperf is
// the one client of both, run one after the other from the caller's own
// network namespace (netstack::fixture::enterNetNamespace()).
namespace bench::filter {

struct DNSOptions {
  int seconds = 10;      // each dnsperf run
  bool profile = false;  // perf record of our side during its run
};

// Prints queries per second and CPU per query of both, or why it was skipped.
void compareDNS(const DNSOptions& options);

}  // namespace bench::filter
