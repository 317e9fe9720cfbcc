/* The frame's hooks into the network and shares pages: it calls each one at
 * its moment (start-up, entering and leaving the main view, a language
 * change, the shares page becoming current, a change of connection state). */
(function (QN) {
  QN.net = {
    // Start-up and sign-out: forget the views, stop polling, neutral pills.
    reset() {
      QN.netPage.reset();
      QN.sharesPage.reset();
    },
    // Entering the main view: start both pollers once.
    startPolling() {
      QN.netPage.start();
      QN.sharesPage.start();
    },
    // Leaving the main view.
    stopPolling() {
      QN.netPage.stop();
      QN.sharesPage.stop();
    },
    // Language change: the network view again and fresh, the share view by force.
    render(force) {
      QN.netPage.relang();
      QN.sharesPage.render(force);
    },
    enterShares() { QN.sharesPage.enter(); },
    statusChanged() { QN.sharesPage.statusChanged(); },
  };
})(globalThis.QN);
