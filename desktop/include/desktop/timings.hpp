#pragma once
// Every time-out, interval and pause of the application object, with the
// product's values; tests shrink them.
#include <chrono>

#include "localctl/timings.hpp"

namespace desktop {

using namespace std::chrono_literals;

struct Timings {
  std::chrono::milliseconds OldAgentWait = 10s;  // connect: for the replaced agent to end
  std::chrono::milliseconds TelemetryEvery = 3s;
  std::chrono::milliseconds ServiceEvery = 5s;
  std::chrono::milliseconds DockerProbe = 4s;  // the engine's ping and version together

  // Browser sign-in: the poll when the service names none (or a bad one), the
  // code's life when it names none, and the sign-in client's limits.
  std::chrono::milliseconds PollDefault = 3s;
  std::chrono::milliseconds ExpiryDefault = 600s;
  std::chrono::milliseconds SignInDial = 10s;
  std::chrono::milliseconds SignInTLS = 10s;
  std::chrono::milliseconds SignInHeaders = 30s;
  std::chrono::milliseconds SignInRequest = 30s;

  // Flyout: after placing the panel, after restoring the window; and the
  // guard against re-opening right after a blur closed it.
  std::chrono::milliseconds FlyoutPlace = 90ms;
  std::chrono::milliseconds FlyoutRestore = 60ms;
  std::chrono::milliseconds FlyoutReopenGuard = 400ms;

  // Process end: how long the entry function waits for the agent.
  std::chrono::milliseconds ExitWait = 3s;

  // Another agent on this computer: each control-socket call's connect and
  // reply deadlines, the embedded agent's TUN switch, and the life of a
  // token hand-over file.
  localctl::Timings Ctl{};
  std::chrono::milliseconds TunEmbedded = 30s;
  std::chrono::milliseconds TokenFileLife = 120s;

  // Network pages: the limit of one share or access action; how long after
  // connecting a missing network still reads as "preparing"; the limit of a
  // re-application after a reconnect, its pause while the node is not there
  // yet, and its tries and pause when reopening a local listener.
  std::chrono::milliseconds NetAction = 25s;
  std::chrono::milliseconds NetPreparing = 25s;
  std::chrono::milliseconds NetReapply = 60s;
  std::chrono::milliseconds NetUnavailableRetry = 300ms;
  int NetRebindTries = 5;
  std::chrono::milliseconds NetRebindPause = 400ms;

  // Desktop updates. The check's deadline; the manifest client's limit per
  // request; the download client's handshake and response-head limits (its
  // body has none); an installation's whole time.
  std::chrono::milliseconds UpdateCheck = 15s;
  std::chrono::milliseconds UpdateManifestRequest = 60s;
  std::chrono::milliseconds UpdateDownloadTLS = 15s;
  std::chrono::milliseconds UpdateDownloadHeaders = 30s;
  std::chrono::milliseconds UpdateInstall = 30min;
  // The background check: first after UpdateFirstCheck, then every
  // UpdateEvery plus a random part below UpdateJitter.
  std::chrono::milliseconds UpdateFirstCheck = 30s;
  std::chrono::milliseconds UpdateEvery = 6h;
  std::chrono::milliseconds UpdateJitter = 6h;
  // Download progress: reports at most this often (the first and last always).
  std::chrono::milliseconds UpdateProgressEvery = 150ms;
  // The restart after an installation: the wait for the agent, the pauses
  // before and after the shell's quit.
  std::chrono::milliseconds RestartDisconnect = 3s;
  std::chrono::milliseconds RestartBeforeQuit = 200ms;
  std::chrono::milliseconds RestartBeforeExit = 300ms;
};

}  // namespace desktop
