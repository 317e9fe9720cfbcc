/* The network and shares pages plug in here. Until their bodies exist every
 * hook does nothing; the frame already calls each one at its moment, so the
 * pages can replace these functions without touching the frame. */
(function (QN) {
  QN.net = {
    // Start-up and sign-out: forget the view, stop polling, neutral pills.
    reset() {},
    // Entering the main view: start the network and shares pollers once.
    startPolling() {},
    // Leaving the main view.
    stopPolling() {},
    // Language change: draw again (force: even when nothing changed).
    render(force) {},
    // The shares page became current.
    enterShares() {},
    // The connection state changed.
    statusChanged() {},
  };
})(globalThis.QN);
