// The main screen: its refresh when shown and the first-run welcome dialog.
import { KX, $, bus, call, withButton, closeDialog, openDialog } from "./core.js";
import { loadState, useState } from "./state.js";

bus.on("show:main", loadState);

function maybeWelcome() {
  if (!KX.state || KX.state.welcomed !== false) return;
  // Sharing starts off: the certificates leave the machine only once the user ticks it.
  $("w-share").checked = false;
  $("w-phone").value = "";
  openDialog("dlg-welcome");
}
bus.on("started", maybeWelcome);

const btn = $("w-go");
btn.addEventListener("click", async () => {
  if (btn.disabled) return;
  const st = await withButton(btn, () => call("app.welcome", { shareCerts: $("w-share").checked, phone: $("w-phone").value.trim() }));
  if (st) useState(st);
  closeDialog("dlg-welcome");
});
