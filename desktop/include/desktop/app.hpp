#pragma once
// The application object: everything the web interface can call, and the
// events it receives. App holds the settings, runs at most one embedded agent
// at a time, publishes its status, keeps request figures, and runs the
// background loops (telemetry, detection of another agent, update checks).
//
// Threads: bound operations arrive on the shell's threads, several at once;
// the agent's callbacks arrive on the agent's I/O thread; every "task" below
// is a thread of App's own task group, joined when App goes. The lock `mu_`
// is held only to copy or set fields, never across I/O, a wait, an event or a
// call into the agent. Lock order: connMu_ before mu_, saveMu_ before mu_.
//
// Lifetime: one App per process in the product, never destroyed (the entry
// function ends the process with _exit). Tests destroy theirs: the destructor
// ends the loops, the sign-in poll and the agent and joins every task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "desktop/app_records.hpp"
#include "desktop/config.hpp"
#include "desktop/desktop_logger.hpp"
#include "desktop/docker_probe.hpp"
#include "desktop/shell.hpp"
#include "desktop/shell_slot.hpp"
#include "desktop/timings.hpp"
#include "localctl/endpoint.hpp"
#include "protocol/metrics.hpp"

namespace autostart {
struct Manager;
}
namespace process {
struct Command;
}

namespace desktop {

class errRing;
class TaskGroup;
class DoneSignal;
class TrafficStats;
class netTrack;
struct netBackend;
struct netChoice;

// The platform text of this build.
inline constexpr std::string_view kPlatform = "linux";

// Removes what the last desktop update left beside the executable.
void cleanupOldBinary();

// True when a status message says that the device is connected elsewhere:
// it holds "(409)" or, in any case, "already connected".
bool isAlreadyConnectedMsg(std::string_view text);

// Whether two detected states encode to the same JSON text, byte for byte.
bool svcEqual(const ServiceState& a, const ServiceState& b);

// The permission switches an installed service would take.
using PermChanges = std::map<std::string, bool>;

// Whether this desktop is an installed build that hands its link to a
// system service. Never on this platform; replaceable for tests.
extern std::function<bool()> installedMode;
// Applies permission changes in the installed service (realApplySvcPerms).
extern std::function<base::Result<void>(const PermChanges&)> applySvcPerms;
// Checks the changes, writes them to an owner-only patch file for the
// elevated helper, and, as elevation does not exist here, removes the file
// again and fails with "net.elevUnsupported".
base::Result<void> realApplySvcPerms(const PermChanges& changes);
// The trimmed text when it is an operator account identifier, else empty.
std::string validOperatorSID(std::string_view text);
// The folder of the patch and token files: "quarno" under the user cache
// folder, or "quarno-<uid>" under $TMPDIR (else /tmp) when that is unknown;
// made 0700 and used only when it is a real folder of ours.
base::Result<std::string> handoffDir();

// What App uses of the world, so that tests can put fakes in its place.
struct AppDeps {
  // Whether a container engine answers, within the limit given.
  std::function<DockerProbe(std::chrono::milliseconds)> probeDocker;  // empty: desktop::probeDocker
  // Shows a system notification; blocking, called from a task of its own.
  std::function<base::Result<void>(const std::string& id, const std::string& title, const std::string& body)>
      notify;  // empty: notify::send
  // One detection of another agent or service on this computer; empty: the
  // control sockets below.
  std::function<ServiceState()> detectService;
  // Starts a program by argv and reaps it in a task; used to open the log
  // folder. Empty: the platform's spawn helper.
  std::function<base::Result<void>(const std::string& program, const std::vector<std::string>& args)> launch;
  // The host name given to the service at browser sign-in; empty: gethostname.
  std::function<std::string()> hostname;
  // The launch-at-login manager; empty: autostart::New. A failure leaves none.
  std::function<base::Result<std::unique_ptr<autostart::Manager>>()> autostart;
  // The logger; empty: the desktop logger in its usual folder.
  std::optional<desktopLogger> logger;

  Timings timings{};
  agent::Timings agentTimings{};

  // The local control sockets and the effective user id that the installed
  // agent's detection and the network pages use (empty / -1: the usual ones).
  std::string userCtlSocket;
  std::string systemCtlSocket;
  int euid = -1;

  // The running executable that an update replaces and restarts; empty: the
  // path at start (selfexe::ownPath).
  std::function<base::Result<std::string>()> ownExe;
  // Ends the process after an update's restart; empty: _exit.
  std::function<void(int code)> exitProcess;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // NewApp: logger, settings, interface language, autostart manager.
  static std::shared_ptr<App> NewApp(bool startHidden, AppDeps deps = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's hooks. `shell` must stay alive until endShell() has returned.
  void startup(Shell* shell);
  void shutdown();
  // The shell's run has ended and the shell is about to go: ends the loops
  // that run with it, cancels the embedded agent and waits up to
  // Timings::ExitWait for it to end, then detaches the shell, waiting for
  // any call into it already under way (an agent status, a telemetry tick,
  // a page call, a second launch). From its return on App never touches the
  // shell again. True when the agent ended in time (or none ran). Only the
  // first call does the work; later ones give its answer at once.
  bool endShell();
  // The second-launch hook and the before-close hook (which lets the close go on).
  void onSecondInstance();
  bool beforeClose();

  // ---- connection ----
  std::string Connect();
  std::string StopSharing();
  std::string Reconnect();
  std::string SharePort(std::int64_t port, bool secure);
  void Disconnect();
  bool disconnectAndWait(std::chrono::milliseconds limit);
  void CloseSessions();
  agent::Status GetStatus();
  TrafficSnapshot GetTraffic();
  std::optional<protocol::Metrics> GetHardwareMetrics();
  void OpenBrowser(const std::string& url);
  base::Result<void> CopyClipboard(const std::string& text);
  std::string CurrentShare();
  std::string Platform();
  bool shouldAutoConnect();

  // ---- settings ----
  Config GetConfig();
  std::string GetConfigNotice();
  std::string SaveAdvanced(const std::string& server, const std::string& caPath);
  std::string SaveConfig(Config cfg);
  bool GetAutoConnect();
  std::string SetAutoConnect(bool on);
  bool GetAutostart();
  std::string SetAutostart(bool on);
  LanguageInfo GetLanguage();
  std::string SetLanguage(const std::string& code);
  bool GetNotifications();
  std::string SetNotifications(bool on);
  std::string SetTheme(const std::string& mode);
  std::string UpdateBehavior(bool noTerminal, bool noScreen, bool hideToTray);
  base::Result<void> persist();
  Config cfgCopy();

  // ---- sign-in ----
  bool IsAuthed();
  std::string SetToken(const std::string& token);
  std::string StartDeviceLogin();
  void CancelDeviceLogin();
  void Logout();
  std::string serverBaseURL();

  // ---- deployment ----
  DeployState GetDeployState(bool probeDocker);
  std::string SetEnableDeploy(bool on);
  DeployState deployState();
  void restartForDeploy();

  // ---- window, flyout, notifications ----
  void ShowWindow();
  void HideWindow();
  void QuitApp();
  void ResizeWindow(std::int64_t width, std::int64_t height);
  void OpenFlyout();
  void ToggleFlyout();
  void FlyoutBlur();
  void CloseFlyout(bool restoreMain);
  void CloseMain();
  void notify(const std::string& kind, const std::string& title, const std::string& body);
  void notifyTransition(const std::string& prevState, bool wasUp, const agent::Status& st);
  // Stores a status and tells the interface, the notifications and the
  // network tracker (the agent's status callback lands here).
  void publish(const agent::Status& st);

  // ---- logging and diagnostics ----
  std::string OpenLogFolder();
  std::string CopyDiagnostics();
  std::string diagnosticsText();

  // ---- installed service (fixed answers on this platform) ----
  InstallInfo GetInstallInfo();
  NetTunActionResult RepairService();
  std::string StartSetup();

  // ---- installed mode (never on this platform) ----
  struct PermBaseline {
    bool terminal = false, screen = false, deploy = false;
    bool fromService = false;
  };
  PermBaseline permBaseline();
  // Sends the switches that differ from the baseline; "" or a localized error.
  std::string setServicePerms(const PermChanges& changes);
  // The token as an owner-only file for the elevated helper; removed after
  // Timings::TokenFileLife (or when App goes, if sooner).
  base::Result<std::string> writeInstallTokenFile(const std::string& token);

  // ---- another agent on this computer, network pages, updates ----
  // One detection through the control sockets, without side effects.
  ServiceState detectService();
  ServiceState GetServiceState();
  std::string TakeOver();
  void ReleaseTakeover();
  void serviceLoopTick();
  bool serviceBlocks();
  NetTunView NetTunStatus();
  NetTunView NetTunUp();
  NetTunView NetTunDown();
  NetTunActionResult NetTunInstallService();
  NetTunActionResult NetTunRelaunchElevated();
  NetShareView NetShareState();
  NetShareResult NetShareCreate(const NetShareRequest& req);
  NetShareResult NetShareDelete(const std::string& idOrName);
  NetShareResult NetAccessOpen(const std::string& target, std::int64_t localPort);
  NetShareResult NetAccessClose(const std::string& local);
  std::string GetVersion();
  void OpenReleaseNotes();
  UpdateInfo CheckForUpdate();
  UpdateInfo GetUpdateInfo();
  void CancelUpdate();
  std::string InstallUpdate();

  // For tests and the entry function.
  const base::Logger& logger() const { return log_; }
  bool visible() const { return visible_.load(); }

 private:
  App(bool startHidden, AppDeps deps);

  std::string connect(std::string target, bool secure);
  bool isCurrent(const agent::Agent* a);
  void runAgent(std::shared_ptr<agent::Agent> ag, base::Context ctx, base::CancelFunc cancel,
                std::shared_ptr<DoneSignal> done);
  void onRequest(const std::string& method, const std::string& path, int status, base::Duration took);
  void afterLogin();
  void pollDevice(base::Context ctx, std::string code, std::int64_t interval, std::int64_t expiry);
  void telemetryLoop(base::Context ctx);
  void updateLoop(base::Context ctx);
  void serviceLoop(base::Context ctx);
  void spawn(std::function<void()> fn);
  void emit(std::string_view event, std::optional<std::string> payloadJSON = std::nullopt);
  // The record's JSON as the event's payload; nothing before startup.
  template <class T>
  void emitRecord(std::string_view event, const T& record) {
    if (!shell_.attached()) return;
    if (auto text = base::json::encode(record)) emit(event, std::move(*text));
  }
  void leaveFlyout();
  std::string saveFailText(const base::Error& err) const;
  // Sets a switch and saves; a failed save puts the old value back and gives
  // the text for the user, a success an empty text.
  std::string setSwitchOrRestore(bool Config::*field, bool on);
  // The control sockets: the test seams of AppDeps, else the usual places.
  std::vector<localctl::Endpoint> ctlCandidates() const;
  localctl::Endpoint systemCtl() const;
  int effectiveUid() const;
  ServiceState svcSnapshot();
  bool takeoverActive();
  // Where a TUN request goes (see installed/app_tun.cpp).
  NetTunView tunOp(std::string_view op);
  NetTunView tunGuidance(bool withAgent, std::string_view op);
  NetTunView embeddedTunOp(const std::shared_ptr<agent::Agent>& ag, std::string_view op);
  std::pair<NetTunView, bool> serviceTunOp(std::string_view op);
  NetTunView tunOpService(std::string_view op);
  // Why the embedded agent's layer cannot run, as the shares page's reason
  // for the same moment: "connect", "preparing" or "nonet".
  std::string netIdleCode();
  // The tracker of wanted network shares and binds; the network pages fill them in.
  void netTrackClear();
  void netTrackBumpEpoch();
  // Re-creates what the user made through the embedded agent after a reconnect.
  void netReapply();
  // The backend of one network action (see net/net_backend.hpp).
  netChoice netBackendNow();
  // Why a backend's share list failed, as the view's reason and detail.
  std::pair<std::string, std::string> netReasonFor(const netBackend& b, const base::Error& err);
  // Starts a program and reaps it in a task, so no defunct process stays.
  base::Result<void> startReaped(const process::Command& cmd);

  // ---- updates ----
  std::string updateBase();
  void backgroundCheck();
  void emitProgress(std::string_view phase, std::int64_t done, std::int64_t total);
  std::string installUpdate(const base::Context& ctx);
  std::string restartAfterUpdate(const std::string& exe);
  base::Result<void> startSelf(const std::string& exe);
  base::Result<std::string> ownExe();

  const AppDeps deps_;
  const Timings& t_;
  ShellSlot shell_;
  base::CancelableContext shellCtx_;
  struct ShellEnd {
    std::once_flag once;
    bool agentStopped = true;
  } shellEnd_;

  std::mutex mu_;
  Config cfg_;
  std::optional<ConfigNotice> cfgNotice_;
  agent::Status status_;
  base::CancelFunc cancel_;
  bool hasCancel_ = false;
  std::shared_ptr<agent::Agent> ag_;
  std::shared_ptr<DoneSignal> done_;
  std::uint64_t gen_ = 0;
  std::string target_;
  bool secure_ = false;
  bool takeover_ = false;
  ServiceState svc_;
  std::string prevState_;
  bool wasUp_ = false;
  bool agDeploy_ = false;
  base::Time connAt_;
  std::optional<base::CancelFunc> loginCancel_;

  // The update state has its own lock, never held with mu_.
  struct UpdateState {
    std::mutex mu;
    UpdateInfo info;       // of the last successful check
    std::string notified;  // the latest version already announced in this process
    bool busy = false;     // an installation runs
    std::optional<base::CancelFunc> cancel;
  } upd_;

  std::mutex connMu_;
  std::mutex saveMu_;
  std::atomic<bool> visible_{true};
  const bool startHidden_;

  struct Flyout {
    std::mutex mu;
    bool active = false;
    bool wasVisible = false;
    std::chrono::steady_clock::time_point lastBlur{};
  } flyout_;

  std::unique_ptr<TrafficStats> traffic_;
  std::unique_ptr<netTrack> nt_;
  std::unique_ptr<autostart::Manager> auto_;
  base::Logger log_;
  std::shared_ptr<errRing> errs_;
  std::shared_ptr<closer> logClose_;
  // Last member: destroyed (joined) first.
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace desktop
