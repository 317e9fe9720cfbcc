#pragma once
// The shares page's input, checked before any agent is asked: recipients,
// the share form, the local address of an access listener, and whether a
// listener's target names an offered share. Errors are texts for the user in
// the interface language.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "localctl/share_records.hpp"
#include "protocol/net_share.hpp"

namespace desktop {

// One recipient as typed: "user:", "group:" or "device:" name the type; the
// word "everyone" and "role:..." are groups; anything else is a device, or a
// user when it holds "@".
localctl::Grantee parseGrantee(std::string_view text);
// Recipients separated by commas, semicolons or white space; empty pieces dropped.
std::vector<localctl::Grantee> parseGrantees(std::string_view text);

// The share form, checked in order: port, protocol, recipients, name,
// expiry (a duration of at least one minute, kept in whole seconds).
base::Result<localctl::ShareSpec> buildShareSpec(std::int64_t port, std::string_view proto, std::string_view name,
                                                 std::string_view to, std::string_view expires, bool persist);

// The loopback address to listen on: the given port, else the port of a
// "name:port" target, else "127.0.0.1:" for the listener to pick one.
base::Result<std::string> accessLocalAddr(std::string_view target, std::int64_t port);

// True when the target resolves to this share alone (by name or owner name,
// and the port when one is given).
bool targetMatches(std::string_view target, const protocol::NetShareIn& share);

}  // namespace desktop
