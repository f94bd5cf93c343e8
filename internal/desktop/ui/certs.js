// The certificates on the computer as the page knows them: the last list the program sent and the
// one selected to sign with (KX.certs, KX.certSel, written only here), the lists and the status
// line that show them, and the PIN dialog.
import { KX, KXError, $, esc, bus, rpc, call, withButton, hotline, toast, showError, openDialog, closeDialog, onDialogClose } from "./core.js";
import { applyState } from "./state.js";

KX.certs = [];
KX.certSel = "";

export async function loadCerts(refresh) {
  const r = refresh
    ? await call("certs.list", { refresh: true })
    : await rpc("certs.list", {}).catch((e) => {
        if (!(e instanceof KXError && e.code === "KX-101")) showError(e);
        return null;
      });
  if (!r) {
    KX.certs = [];
    fillCertSelects();
    return;
  }
  KX.certs = r.certs || [];
  const known = KX.certs.some((c) => c.thumb === KX.certSel);
  if (!KX.certSel || !known) KX.certSel = r.selected || "";
  fillCertSelects();
  applyState();
}

// The loaded certificate of a thumbprint, or undefined.
export const certByThumb = (thumb) => KX.certs.find((c) => c.thumb === thumb);

export function certOptionsHTML(selected, withCurrent) {
  let html = "";
  if (withCurrent) html += '<option value="">(Chữ ký đang chọn ở màn hình ký)</option>';
  else if (KX.certs.length === 0) html += '<option value="">(Chưa thấy chữ ký số - cắm USB Token rồi bấm Làm mới)</option>';
  for (const c of KX.certs) {
    html += '<option value="' + esc(c.thumb) + '"' + (c.thumb === selected ? " selected" : "") + ">" + esc(c.label) + "</option>";
  }
  return html;
}

export function fillCertSelects() {
  for (const id of ["cert-sel", "big-cert"]) {
    const el = $(id);
    if (el) el.innerHTML = certOptionsHTML(KX.certSel, false);
  }
  renderCertStatus();
}

function renderCertStatus() {
  const el = $("cert-status");
  if (!el) return;
  el.textContent = "";
  const c = certByThumb(KX.certSel);
  if (!c) return;
  const hot = hotline();
  const line = document.createElement("span");
  if (c.status === "expired") {
    line.className = "err";
    line.textContent = "Chứng thư đã hết hạn ngày " + c.notAfter + " - không ký được. Gọi " + hot + " để gia hạn.";
  } else if (c.status === "expiring") {
    line.className = "warn";
    line.textContent = "Còn " + c.daysLeft + " ngày sẽ hết hạn (" + c.notAfter + "). Gọi " + hot + " để gia hạn.";
  } else if (c.status === "not_yet") {
    line.className = "err";
    line.textContent = "Chưa đến ngày hiệu lực.";
  } else {
    line.className = "ok";
    line.textContent = "Còn hiệu lực đến " + c.notAfter;
  }
  el.appendChild(line);
  if (c.provider) el.appendChild(document.createTextNode(" · " + c.provider));
  el.appendChild(document.createTextNode(" "));
  if (c.pinSaved) {
    const n = document.createElement("span");
    n.className = "hint";
    n.textContent = "· đã lưu mã PIN";
    el.appendChild(n);
  } else {
    const a = document.createElement("a");
    a.href = "#";
    a.textContent = "Lưu mã PIN cho chữ ký này";
    a.addEventListener("click", (e) => { e.preventDefault(); openPinDialog(c); });
    el.appendChild(a);
  }
}

export function selectCert(thumb) {
  KX.certSel = thumb || "";
  fillCertSelects();
  return rpc("certs.select", { thumb: KX.certSel }).catch(() => { /* remembered next time */ });
}

// ---------------------------------------------------------------- PIN dialog

let pinCert = null;  // the certificate the open dialog saves a PIN for

export function openPinDialog(cert) {
  pinCert = cert;
  $("pin-cert").textContent = cert.label || cert.name || "";
  $("pin-input").value = "";
  $("pin-go").disabled = false;
  // The PIN never stays in the page after the dialog.
  onDialogClose("dlg-pin", () => { $("pin-input").value = ""; pinCert = null; });
  openDialog("dlg-pin");
}

async function savePin() {
  const cert = pinCert, btn = $("pin-go");
  const pin = $("pin-input").value;
  if (!cert || pin === "" || btn.disabled) return;
  const r = await withButton(btn, () => call("certs.savePin", { thumb: cert.thumb, pin }));
  if (r === null) return;
  closeDialog("dlg-pin");
  toast("Đã lưu mã PIN cho " + (cert.name || cert.label || ""), "done");
  await loadCerts(false);
  bus.emit("certs");
}

$("pin-go").addEventListener("click", savePin);
$("pin-input").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); savePin(); } });

// What the tests reach of the certificates.
Object.assign(KX, { openPinDialog });
