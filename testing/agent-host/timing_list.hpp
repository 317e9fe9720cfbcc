#pragma once
// "NAME=DURATION,..." flags of the host: each name must be one the caller
// knows, each duration one base::parseDuration reads ("750ms", "2s").
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

using TimingList = std::vector<std::pair<std::string, base::Duration>>;

// The comma-separated items of `text`, trimmed, empty ones left out.
std::vector<std::string> splitList(std::string_view text);

// Fails with "FLAG: bilinmeyen ayar: ITEM" for an unknown name or an item
// without "=", and with the duration's own error prefixed by the flag.
base::Result<TimingList> parseTimingList(std::string_view flag, std::string_view text,
                                         const std::function<bool(std::string_view)>& known);
