#pragma once
// Session ids of terminals and screens are chosen by the service and come
// back in every message of their session (each "terminal_output" carries
// one). An open whose id is longer than this bound is refused, so that no
// session multiplies an outsize id into its traffic or the logs.
#include <cstddef>
#include <string_view>

namespace protocol {

inline constexpr std::size_t MaxSessionIDBytes = 256;

inline bool SessionIDFits(std::string_view id) { return id.size() <= MaxSessionIDBytes; }

}  // namespace protocol
