// The main screen: its handler and the first-run welcome dialog.
"use strict";

KX.handlers.main = loadState;

function maybeWelcome() {
  if (!KX.state || KX.state.welcomed !== false) return;
  // Sharing starts off: the certificates leave the machine only once the user ticks it.
  $("w-share").checked = false;
  $("w-phone").value = "";
  openDialog("dlg-welcome");
}

(function () {
  var btn = $("w-go");
  btn.addEventListener("click", function () {
    if (btn.disabled) return;
    withButton(btn, function () {
      return call("app.welcome", { shareCerts: $("w-share").checked, phone: $("w-phone").value.trim() });
    }).then(function (st) {
      if (st) { KX.state = st; applyState(); }
      closeDialog("dlg-welcome");
    });
  });
})();
