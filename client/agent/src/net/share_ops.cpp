#include "net/share_ops.hpp"

#include <algorithm>
#include <map>

#include "agent/agent.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"

namespace agent::net {

namespace asio = boost::asio;

namespace {

// The kept record of a share (so that its recipients and persistence
// survive), with what the map says about it.
localctl::ShareInfo fromMap(localctl::ShareInfo base, const protocol::NetShareOut& share) {
  base.ID = share.ID;
  base.Name = share.Name;
  base.Port = share.Port;
  base.Proto = share.Proto;
  base.Allow = share.Allow;
  base.ExpiresUnix = share.ExpiresUnix;
  return base;
}

}  // namespace

std::string pathSummary(const std::vector<std::string>& allow, const std::vector<wgnet::PathInfo>& paths) {
  std::map<std::string, const wgnet::PathInfo*> byIP;
  for (const auto& p : paths) byIP[p.IP] = &p;
  int direct = 0, relay = 0;
  for (const auto& ip : allow) {
    auto it = byIP.find(ip);
    if (it == byIP.end() || !it->second->Online) continue;
    (it->second->Path == "direct" ? direct : relay)++;
  }
  if (direct > 0 && relay > 0) return "mixed";
  if (direct > 0) return "direct";
  if (relay > 0) return "relay";
  return {};
}

protocol::NetShareCreate shareRequest(const localctl::ShareSpec& spec) {
  protocol::NetShareCreate request;
  request.Name = spec.Name;
  request.Port = spec.Port;
  request.Proto = spec.Proto.empty() ? "tcp" : spec.Proto;
  for (const auto& g : spec.To) request.To.push_back(protocol::NetGrantee{.Type = g.Type, .ID = g.ID});
  request.ExpiresSec = spec.ExpiresSec;
  request.Ephemeral = !spec.Persist;
  return request;
}

asio::awaitable<base::Result<localctl::ShareInfo>> shareCreate(netRuntime& rt, base::Context ctx,
                                                               localctl::ShareSpec spec) {
  auto handle = rt.get();
  if (!handle) co_return base::fail(std::move(handle.error()));
  if (spec.Port < 1 || spec.Port > 65535) co_return base::fail(base::sprintf("gecersiz port %d", spec.Port));
  if (spec.To.empty()) co_return base::fail("alici (to) gerekli");
  const auto node = handle->node;
  if (auto ready = co_await node->WaitReady(ctx); !ready) {
    co_return base::fail(base::errorf("quarno net hazir degil: %w", ready.error()));
  }
  const auto request = shareRequest(spec);
  auto id = co_await node->CreateShare(ctx, request);
  if (!id) co_return base::fail(std::move(id.error()));

  localctl::ShareInfo info;
  info.ID = *id;
  info.Port = spec.Port;
  info.Proto = request.Proto;
  info.To = spec.To;
  info.Persistent = spec.Persist;
  if (spec.ExpiresSec > 0) info.ExpiresUnix = base::Time::now().unixSeconds() + spec.ExpiresSec;
  const auto state = node->State();
  info.Name = spec.Name.empty() ? base::sprintf("%s-%d", state.Self.Name, spec.Port) : spec.Name;
  if (auto known = state.SharesOut.find(*id); known != state.SharesOut.end()) {
    info.Name = known->second.Name;
    info.Allow = known->second.Allow;
    info.ExpiresUnix = known->second.ExpiresUnix;
  }
  rt.keepShare(info);
  co_return info;
}

asio::awaitable<base::Result<localctl::ShareInfo>> shareDelete(netRuntime& rt, base::Context ctx,
                                                               std::string idOrName) {
  auto handle = rt.get();
  if (!handle) co_return base::fail(std::move(handle.error()));
  const std::string text(base::trimSpace(idOrName));
  if (text.empty()) co_return base::fail("paylasim id veya adi gerekli");
  const auto state = handle->node->State();
  std::vector<const protocol::NetShareOut*> matches;
  if (auto byID = state.SharesOut.find(text); byID != state.SharesOut.end()) {
    matches.push_back(&byID->second);  // an id wins over any name
  } else {
    for (const auto& [id, share] : state.SharesOut) {
      if (share.Name == text) matches.push_back(&share);
    }
  }
  if (matches.empty()) co_return base::fail("paylasim bulunamadi: " + text);
  if (matches.size() > 1) co_return base::fail("birden fazla paylasim bu adla eslesti; id kullanin: " + text);
  const protocol::NetShareOut share = *matches.front();
  if (auto sent = co_await handle->node->DeleteShare(ctx, share.ID); !sent) {
    co_return base::fail(std::move(sent.error()));
  }
  if (auto kept = rt.takeShare(share.ID)) co_return *kept;
  co_return fromMap({}, share);
}

base::Result<std::vector<localctl::ShareInfo>> shareList(const netRuntime& rt) {
  auto handle = rt.get();
  if (!handle) return base::fail(std::move(handle.error()));
  auto list = rt.withShares([&](const std::map<std::string, localctl::ShareInfo>& kept) {
    const auto paths = handle->node->Paths();
    const auto state = handle->node->State();
    std::vector<localctl::ShareInfo> out;
    for (const auto& [id, share] : state.SharesOut) {
      auto k = kept.find(id);
      auto info = fromMap(k == kept.end() ? localctl::ShareInfo{} : k->second, share);
      info.Path = pathSummary(share.Allow, paths);
      out.push_back(std::move(info));
    }
    return out;
  });
  std::stable_sort(list.begin(), list.end(),
                   [](const localctl::ShareInfo& a, const localctl::ShareInfo& b) { return a.Name < b.Name; });
  return list;
}

base::Result<std::vector<protocol::NetShareIn>> netSharesIn(const netRuntime& rt) {
  auto handle = rt.get();
  if (!handle) return base::fail(std::move(handle.error()));
  std::vector<protocol::NetShareIn> out;
  for (const auto& [id, share] : handle->node->State().SharesIn) out.push_back(share);
  std::stable_sort(out.begin(), out.end(), [](const protocol::NetShareIn& a, const protocol::NetShareIn& b) {
    return std::tie(a.Name, a.OwnerName, a.Port) < std::tie(b.Name, b.OwnerName, b.Port);
  });
  return out;
}

std::vector<localctl::PathInfo> pathInfos(const wgnet::Node& node) {
  std::vector<localctl::PathInfo> out;
  for (const auto& p : node.Paths()) {
    out.push_back(localctl::PathInfo{
        .Name = p.Name,
        .IP = p.IP,
        .Online = p.Online,
        .Path = p.Path,
        .Addr = p.Addr,
        .RttMs = std::chrono::duration_cast<std::chrono::milliseconds>(p.RTT).count(),
        .DirectCapable = p.DirectCapable,
    });
  }
  return out;
}

base::Result<std::vector<localctl::PathInfo>> netPaths(const netRuntime& rt) {
  auto handle = rt.get();
  if (!handle) return base::fail(std::move(handle.error()));
  return pathInfos(*handle->node);
}

asio::awaitable<base::Result<void>> netWaitReady(const netRuntime& rt, base::Context ctx) {
  auto handle = rt.get();
  if (!handle) co_return base::fail(std::move(handle.error()));
  co_return co_await handle->node->WaitReady(std::move(ctx));
}

}  // namespace agent::net
