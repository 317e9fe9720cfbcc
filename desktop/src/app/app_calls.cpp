#include "desktop/app_calls.hpp"

#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "agent/status_json.hpp"
#include "base/json.hpp"
#include "base/sprintf.hpp"
#include "desktop/app.hpp"

namespace desktop {
namespace {

namespace json = boost::json;

struct Entry {
  std::function<base::Result<void>(const json::array&)> check;
  std::function<base::Result<std::string>(App&, const json::array&)> run;
};

template <class T>
using Plain = std::remove_cvref_t<T>;

template <class... A, std::size_t... I>
base::Result<std::tuple<Plain<A>...>> decodeArgs(const json::array& args, std::index_sequence<I...>) {
  if (args.size() != sizeof...(A))
    return base::fail(base::sprintf("%d arguman bekleniyordu, %d geldi", sizeof...(A), args.size()));
  std::tuple<Plain<A>...> vals;
  std::optional<base::Error> err;
  auto one = [&](const json::value& v, auto& out, std::size_t index) {
    if (err) return;
    if (auto r = base::json::fromValue(v, out); !r) err = r.error().wrap(base::sprintf("arguman %d", index + 1));
  };
  (one(args[I], std::get<I>(vals), I), ...);
  (void)one;
  if (err) return base::fail(*err);
  return vals;
}

template <class R>
base::Result<std::string> encodeResult(const R& r) {
  if constexpr (std::is_same_v<R, base::Result<void>>) {
    if (!r) return base::fail(r.error());
    return std::string("null");
  } else {
    return base::json::encode(r);
  }
}

template <class R, class... A>
Entry bound(R (App::*fn)(A...)) {
  Entry e;
  e.check = [](const json::array& args) -> base::Result<void> {
    auto d = decodeArgs<A...>(args, std::index_sequence_for<A...>{});
    if (!d) return base::fail(d.error());
    return {};
  };
  e.run = [fn](App& app, const json::array& args) -> base::Result<std::string> {
    auto d = decodeArgs<A...>(args, std::index_sequence_for<A...>{});
    if (!d) return base::fail(d.error());
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... a) { (app.*fn)(a...); }, *d);
      return std::string("null");
    } else {
      const R r = std::apply([&](auto&... a) { return (app.*fn)(a...); }, *d);
      return encodeResult(r);
    }
  };
  return e;
}

const std::map<std::string, Entry, std::less<>>& registry() {
  static const std::map<std::string, Entry, std::less<>> table = {
      {"CancelDeviceLogin", bound(&App::CancelDeviceLogin)},
      {"CancelUpdate", bound(&App::CancelUpdate)},
      {"CheckForUpdate", bound(&App::CheckForUpdate)},
      {"CloseFlyout", bound(&App::CloseFlyout)},
      {"CloseMain", bound(&App::CloseMain)},
      {"CloseSessions", bound(&App::CloseSessions)},
      {"Connect", bound(&App::Connect)},
      {"CopyClipboard", bound(&App::CopyClipboard)},
      {"CopyDiagnostics", bound(&App::CopyDiagnostics)},
      {"CurrentShare", bound(&App::CurrentShare)},
      {"Disconnect", bound(&App::Disconnect)},
      {"FlyoutBlur", bound(&App::FlyoutBlur)},
      {"GetAutoConnect", bound(&App::GetAutoConnect)},
      {"GetAutostart", bound(&App::GetAutostart)},
      {"GetConfig", bound(&App::GetConfig)},
      {"GetConfigNotice", bound(&App::GetConfigNotice)},
      {"GetDeployState", bound(&App::GetDeployState)},
      {"GetHardwareMetrics", bound(&App::GetHardwareMetrics)},
      {"GetInstallInfo", bound(&App::GetInstallInfo)},
      {"GetLanguage", bound(&App::GetLanguage)},
      {"GetNotifications", bound(&App::GetNotifications)},
      {"GetServiceState", bound(&App::GetServiceState)},
      {"GetStatus", bound(&App::GetStatus)},
      {"GetTraffic", bound(&App::GetTraffic)},
      {"GetUpdateInfo", bound(&App::GetUpdateInfo)},
      {"GetVersion", bound(&App::GetVersion)},
      {"HideWindow", bound(&App::HideWindow)},
      {"InstallUpdate", bound(&App::InstallUpdate)},
      {"IsAuthed", bound(&App::IsAuthed)},
      {"Logout", bound(&App::Logout)},
      {"NetAccessClose", bound(&App::NetAccessClose)},
      {"NetAccessOpen", bound(&App::NetAccessOpen)},
      {"NetShareCreate", bound(&App::NetShareCreate)},
      {"NetShareDelete", bound(&App::NetShareDelete)},
      {"NetShareState", bound(&App::NetShareState)},
      {"NetTunDown", bound(&App::NetTunDown)},
      {"NetTunInstallService", bound(&App::NetTunInstallService)},
      {"NetTunRelaunchElevated", bound(&App::NetTunRelaunchElevated)},
      {"NetTunStatus", bound(&App::NetTunStatus)},
      {"NetTunUp", bound(&App::NetTunUp)},
      {"OpenBrowser", bound(&App::OpenBrowser)},
      {"OpenFlyout", bound(&App::OpenFlyout)},
      {"OpenLogFolder", bound(&App::OpenLogFolder)},
      {"OpenReleaseNotes", bound(&App::OpenReleaseNotes)},
      {"Platform", bound(&App::Platform)},
      {"QuitApp", bound(&App::QuitApp)},
      {"Reconnect", bound(&App::Reconnect)},
      {"ReleaseTakeover", bound(&App::ReleaseTakeover)},
      {"RepairService", bound(&App::RepairService)},
      {"ResizeWindow", bound(&App::ResizeWindow)},
      {"SaveAdvanced", bound(&App::SaveAdvanced)},
      {"SaveConfig", bound(&App::SaveConfig)},
      {"SetAutoConnect", bound(&App::SetAutoConnect)},
      {"SetAutostart", bound(&App::SetAutostart)},
      {"SetEnableDeploy", bound(&App::SetEnableDeploy)},
      {"SetLanguage", bound(&App::SetLanguage)},
      {"SetNotifications", bound(&App::SetNotifications)},
      {"SetTheme", bound(&App::SetTheme)},
      {"SetToken", bound(&App::SetToken)},
      {"SharePort", bound(&App::SharePort)},
      {"ShowWindow", bound(&App::ShowWindow)},
      {"StartDeviceLogin", bound(&App::StartDeviceLogin)},
      {"StartSetup", bound(&App::StartSetup)},
      {"StopSharing", bound(&App::StopSharing)},
      {"TakeOver", bound(&App::TakeOver)},
      {"ToggleFlyout", bound(&App::ToggleFlyout)},
      {"UpdateBehavior", bound(&App::UpdateBehavior)},
  };
  return table;
}

const Entry* find(std::string_view method) {
  const auto& table = registry();
  auto it = table.find(method);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<Call> decodeCall(std::string_view line) {
  auto parsed = base::json::parse(line);
  if (!parsed) return base::fail(parsed.error());
  if (!parsed->is_object()) return base::fail("cagri bir JSON nesnesi olmali");
  const auto& o = parsed->as_object();
  Call c;
  if (auto it = o.find("id"); it != o.end()) c.id = it->value();
  auto method = o.find("method");
  if (method == o.end() || !method->value().is_string()) return base::fail("cagrida method yok");
  c.method = std::string(method->value().as_string());
  if (auto it = o.find("args"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return base::fail("args bir dizi olmali");
    c.args = it->value().as_array();
  }
  return c;
}

base::Result<void> checkArgs(std::string_view method, const json::array& args) {
  const Entry* e = find(method);
  if (e == nullptr) return base::fail(base::sprintf("bilinmeyen islem: %q", method));
  return e->check(args);
}

base::Result<std::string> invoke(App& app, std::string_view method, const json::array& args) {
  const Entry* e = find(method);
  if (e == nullptr) return base::fail(base::sprintf("bilinmeyen islem: %q", method));
  return e->run(app, args);
}

std::vector<std::string> boundOperations() {
  std::vector<std::string> names;
  for (const auto& [name, e] : registry()) names.push_back(name);
  return names;
}

}  // namespace desktop
