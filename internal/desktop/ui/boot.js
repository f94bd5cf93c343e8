// Starts the page, last of the scripts: state, lists, the main screen, the welcome, the poll.
"use strict";

(function () {
  // By the first refresh the program has usually reached its server; then every five minutes,
  // counted from the start.
  setTimeout(loadState, 4000);
  setInterval(loadState, 300000);

  loadState()
    .then(function () { return Promise.all([loadTemplates(), loadCerts(false)]); })
    .then(function () {
      if (typeof loadSettingsToSign === "function") loadSettingsToSign();
      // The main screen's buttons work from the first moment; a user who has gone on to another
      // screen while a slow token driver listed the certificates stays there.
      if (KX.screen === "main") go("main");
      maybeWelcome();
      pollLoop();
      KX.started = true;
    });
})();
