#include "installed/tun_view.hpp"

#include <string>

#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "localctl/errors.hpp"

namespace desktop {

void fillTunView(NetTunView& view, const std::optional<localctl::TunInfo>& tun) {
  if (!tun) return;
  view.Active = tun->Active;
  view.Interface = tun->Interface;
  view.Name = tun->Name;
  view.IP = tun->IP;
  view.Pool = tun->Pool;
  view.Resolver = tun->Resolver;
  view.MTU = tun->MTU;
  view.DNSOK = tun->DNSOK;
  view.DNSMethod = tun->DNSMethod;
  view.DNSNote = tun->DNSNote;
  view.DroppedIn = tun->DroppedIn;
  view.DroppedOut = tun->DroppedOut;
  view.ServerTun = tun->ServerTun;
  view.Connected = tun->Connected;
  view.Reason = tun->Reason;
  for (const auto& p : tun->Peers) {
    view.Peers.push_back(NetTunPeer{.Name = p.Name, .IP = p.IP, .Online = p.Online, .Path = p.Path, .RttMs = p.RttMs});
  }
}

NetTunView tunErrView(const base::Error& err) {
  NetTunView v;
  const std::string text = err.text();
  if (localctl::IsMissingSocket(err)) {
    v.NeedService = true;
    v.Error = tm("net.noService");
    v.Hint = tm("net.hintInstallNix");
    return v;
  }
  // The socket's permissions refusing us come back from localctl as ErrDenied.
  if (err.is(localctl::ErrDenied) || base::toLowerASCII(text).find("access is denied") != std::string::npos ||
      text.find("yetkisiz") != std::string::npos) {
    v.ServiceFound = true;
    v.NeedElevation = true;
    v.Error = tm("net.noAccess");
    v.Hint = tm("net.hintElevNix");
    return v;
  }
  v.NeedService = true;
  v.Error = tm("net.unreachable", text);
  v.Hint = tm("net.hintInstallNix");
  return v;
}

}  // namespace desktop
