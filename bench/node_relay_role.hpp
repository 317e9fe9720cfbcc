#pragma once
// The benchmark program in role mode: one end of the traffic, on a node's
// user-space stack (an agent of its own on the stand-in) or on kernel
// sockets. The parent talks to it in lines: JSON on standard output, commands
// on standard input, whose end stops the role.
//
//   --role sink   --via stack --server HOST:PORT --ca FILE --token T --key FILE --port N
//   --role sink   --via os    --listen IP:PORT
//   --role source --via stack|os ... --to IP:PORT
//   --role idle   --via stack ...                (a node that carries no traffic)
//
// Lines out: {"ready":"<private address>"} once the node is ready (stack),
// {"listening":"IP:PORT"} (sink), {"ready":"os"} (source on kernel sockets),
// and one answer per command:
//   bulk STREAMS BYTES -> {"ok":true,"seconds":S} or {"ok":false,"error":TEXT}
//   echo COUNT         -> {"ok":true,"p50":US,"p99":US} or the same failure
//   dial IP:PORT MS    -> {"ok":B,"error":TEXT}, one TCP dial on the stack, bounded by MS
//   drops              -> {"inbound":N,"outbound":N}, packets the stack's queues dropped
#include <string>
#include <vector>

namespace bench::relay {

// Whether the arguments ask for role mode.
bool isRole(int argc, char** argv);
// Runs the role to its end; the process's exit code.
int runRole(int argc, char** argv);

}  // namespace bench::relay
