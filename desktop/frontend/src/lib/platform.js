/* What the page may promise depends on the host's operating system: whether
 * closing the window can leave the program running (only where a tray or menu
 * bar icon brings it back), and what a file path looks like there. */
(function (QN) {
  const TRAY_SYSTEMS = ['darwin', 'windows'];

  // platform: the host's answer ("linux", "darwin/amd64", ...); anything
  // unknown promises nothing it cannot keep.
  function platformFacts(platform) {
    const os = (typeof platform === 'string' ? platform : '').toLowerCase().split('/')[0];
    return {
      keepsRunningWhenClosed: TRAY_SYSTEMS.includes(os),
      caPlaceholder: os === 'windows' ? 'C:\\ca.pem' : '/etc/ssl/certs/ca.pem',
    };
  }

  Object.assign(QN, { platformFacts });
})((globalThis.QN = globalThis.QN || {}));
if (typeof module === 'object' && module.exports) module.exports = globalThis.QN;
