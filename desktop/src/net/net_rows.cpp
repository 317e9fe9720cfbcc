#include "net/net_rows.hpp"

#include "net/net_input.hpp"

namespace desktop {

NetShareRow shareRow(const localctl::ShareInfo& s) {
  NetShareRow row{.ID = s.ID,
                  .Name = s.Name,
                  .Port = s.Port,
                  .Proto = s.Proto,
                  .To = {},
                  .Peers = static_cast<std::int64_t>(s.Allow.size()),
                  .ExpiresUnix = s.ExpiresUnix,
                  .Life = {},
                  .Path = s.Path};
  for (const auto& g : s.To) row.To.push_back(g.Type + ":" + g.ID);
  if (s.Persistent) {
    row.Life = "persistent";
  } else if (!s.To.empty()) {
    row.Life = "temporary";
  }
  return row;
}

std::vector<NetAccessRow> accessRows(const std::vector<protocol::NetShareIn>& shares,
                                     const std::map<std::string, localctl::PathInfo>& pathsByIP,
                                     const std::vector<netBind>& binds) {
  std::vector<NetAccessRow> rows;
  rows.reserve(shares.size());
  for (const auto& s : shares) {
    const auto peer = pathsByIP.find(s.OwnerIP);
    const localctl::PathInfo none;
    const localctl::PathInfo& p = peer == pathsByIP.end() ? none : peer->second;
    NetAccessRow row{.ID = s.ID,
                     .Name = s.Name,
                     .Owner = s.OwnerName,
                     .Port = s.Port,
                     .Proto = s.Proto,
                     .ExpiresUnix = s.ExpiresUnix,
                     .Online = p.Online,
                     .Path = p.Path,
                     .RttMs = p.RttMs,
                     .Bound = {}};
    for (const auto& b : binds) {
      if (b.err.empty() && targetMatches(b.target, s)) row.Bound.push_back(b.local);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace desktop
