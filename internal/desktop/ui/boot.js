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
      go("main");
      maybeWelcome();
      pollLoop();
    });
})();
