#pragma once
// The local control client's calls for threads that may block: each runs on
// an io_context of its own, so a page call or a detection tick never shares
// an executor with anything else, and each is bounded by the Timings given.
#include <vector>

#include "localctl/client.hpp"

namespace desktop {

localctl::Found findAgent(std::vector<localctl::Endpoint> candidates, const localctl::Timings& timings);
localctl::Reply callAgent(const localctl::Endpoint& endpoint, std::string_view op, const localctl::Timings& timings);

}  // namespace desktop
