#pragma once
// Which offered share a target names. A target is a share's or an owner's
// name, optionally followed by ":" and a port ("db", "nas:5432"). A name
// matches a share's name first and its owner's name otherwise, exactly and
// case-sensitively; a port, when given, must be the share's.
//
// Fails with "gecersiz port %q" for a port that does not read as 1..65535,
// "erisilebilir paylasim bulunamadi: <target>" when nothing matches, and
// "birden fazla paylasim eslesti, ..." listing every match when several do.
#include <string_view>

#include "base/error.hpp"
#include "netmap/net_state.hpp"

namespace netmap {

base::Result<protocol::NetShareIn> ResolveShare(const NetState& state, std::string_view target);

}  // namespace netmap
