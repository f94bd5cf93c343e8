// Starts the page, the last of the modules: state, lists, the main screen, the welcome, the poll.
import { KX, bus, go, pollLoop } from "./core.js";
import { loadState } from "./state.js";
import { loadCerts } from "./certs.js";
import { loadTemplates } from "./templates.js";
import { loadSettingsToSign } from "./settings.js";

// By the first refresh the program has usually reached its server; then every five minutes,
// counted from the start.
setTimeout(loadState, 4000);
setInterval(loadState, 300000);

async function start() {
  await loadState();
  await Promise.all([loadTemplates(), loadCerts(false)]);
  loadSettingsToSign();
  // The main screen's buttons work from the first moment; a user who has gone on to another
  // screen while a slow token driver listed the certificates stays there. The state shown is
  // the one just loaded.
  if (KX.screen === "main") go("main", { fresh: true });
  bus.emit("started");
  pollLoop();
  KX.started = true;
}

start();
