// The settings screen: signature templates with their editor and live preview, the certificates
// with their saved PINs, the signing options, background mode and notifications, the workflow
// account; and the image gallery of the templates.
import {
  KX, $, qsa, clone, esc, show, bus, rpc, call, withButton, debounce, uploadFile, pickVia, setupDrop, toast, showError,
  confirmBox, openDialog, closeDialog,
} from "./core.js";
import { pickOutput, useSettings, qualityOptions } from "./settings.js";
import { doLogin, doLogout } from "./account.js";
import { loadState } from "./state.js";
import { loadCerts, certByThumb, openPinDialog } from "./certs.js";
import { loadTemplates, saveTemplate, deleteTemplate, tplById, tplOrDefault } from "./templates.js";

const cfg = { tab: "tpl", edit: null };
KX.cfg = cfg;

const TSA_DIGICERT = "http://timestamp.digicert.com";
const TSA_SECTIGO = "https://timestamp.sectigo.com";

const has = (o, k) => o && Object.prototype.hasOwnProperty.call(o, k) && o[k] !== null && o[k] !== undefined;
const setChecked = (id, on) => { $(id).checked = !!on; };
const num = (id) => { const n = Number($(id).value); return isFinite(n) ? n : 0; };

// ------------------------------------------------------------ screen and tabs

async function showConfig() {
  const jobs = [loadTemplates(), loadSettings()];
  if (KX.certs.length === 0) jobs.push(loadCerts(false));
  selectTab(cfg.tab, true);
  await Promise.all(jobs);
  selectTab(cfg.tab);
}

// quick: only marks the tab and shows its panel (the lists are drawn once their data is in).
function selectTab(name, quick) {
  cfg.tab = name;
  qsa(".cfg-tab").forEach((b) => b.classList.toggle("active", b.getAttribute("data-tab") === name));
  qsa("#scr-config .cfg-panel").forEach((p) => show(p, p.id === "cfg-" + name));
  if (quick) return;
  if (name === "tpl") drawTemplates();
  else if (name === "certs") renderCerts();
  else if (name === "acct") renderAcct();
}

async function loadSettings() {
  let s;
  try { s = await rpc("settings.get"); } catch { return; /* the fields keep what they show */ }
  useSettings(s);
  fillOptions(s);
  fillBackground(s);
}

// ------------------------------------------------------------ templates

// The template edited when the tab is shown: the edited copy while its template still exists,
// else the default template, else the first.
function drawTemplates() {
  const cur = cfg.edit;
  if (!(cur && cur.id && tplById(cur.id))) {
    const t = tplOrDefault();
    cfg.edit = t ? clone(t) : null;
  }
  fillForm();
  renderTplList();
  askPreview();
}

function renderTplList() {
  const edit = cfg.edit;
  $("tpl-list").innerHTML = KX.templates.map((t) =>
    '<div class="tpl-item' + (edit && edit.id === t.id ? " sel" : "") + '" data-id="' + esc(t.id) + '">' +
      esc(t.name) + (t.id === KX.defaultTpl ? ' <span class="ok">(mặc định)</span>' : "") + "</div>").join("");
  updateDelete();
}

function updateDelete() {
  const edit = cfg.edit;
  $("tpl-del").disabled = !edit || !edit.id || KX.templates.length <= 1;
}

function editTemplate(t) {
  cfg.edit = clone(t);
  fillForm();
  renderTplList();
  askPreview();
}

const FLAGS = ["showTime", "showOrg", "showTaxCode", "border", "nameOwnLine", "bold"];

function fillForm() {
  const t = cfg.edit || {};
  show("tpl-form", !!cfg.edit);
  $("tpl-name").value = t.name || "";
  $("tpl-layout").value = t.layout || "text";
  setChecked("tpl-showSignedBy", t.showSignedBy);
  $("tpl-signedByLabel").value = has(t, "signedByLabel") ? t.signedByLabel : "Ký bởi:";
  setChecked("tpl-showDate", t.showDate);
  $("tpl-dateLabel").value = has(t, "dateLabel") ? t.dateLabel : "Ký ngày:";
  for (const k of FLAGS) setChecked("tpl-" + k, t[k]);
  $("tpl-nameWidth").value = t.nameWidth ? t.nameWidth : 100;
  $("tpl-title").value = t.title || "";
  $("tpl-extraText").value = t.extraText || "";
  $("tpl-color").value = /^#[0-9a-f]{6}$/i.test(t.color || "") ? t.color.toLowerCase() : "#d0021b";
  $("tpl-font").value = t.font || "times";
  const size = $("tpl-fontSize"), fs = String(t.fontSize || 0);
  if (!qsa("option", size).some((o) => o.value === fs)) {
    size.insertAdjacentHTML("beforeend", '<option value="' + esc(fs) + '">' + esc(fs) + "</option>");
  }
  size.value = fs;
  $("tpl-align").value = t.align || "left";
  // 0 counts as unset: the renderer then uses its own default strength.
  $("tpl-opacity").value = t.imageOpacity ? Math.round(t.imageOpacity * 100) : 35;
  $("tpl-width").value = t.width || 190;
  $("tpl-height").value = t.height || 60;
  $("tpl-imgstate").textContent = t.imageFile ? "Đã chọn ảnh" : "(chưa chọn)";
  formChanged();
}

// The form into the edited copy.
function readForm() {
  const e = cfg.edit;
  if (!e) return null;
  e.name = $("tpl-name").value.trim();
  e.layout = $("tpl-layout").value;
  e.showSignedBy = $("tpl-showSignedBy").checked;
  e.signedByLabel = $("tpl-signedByLabel").value;
  e.showDate = $("tpl-showDate").checked;
  e.dateLabel = $("tpl-dateLabel").value;
  for (const k of FLAGS) e[k] = $("tpl-" + k).checked;
  const nw = num("tpl-nameWidth");
  e.nameWidth = nw >= 100 ? 0 : nw;
  e.title = $("tpl-title").value;
  e.extraText = $("tpl-extraText").value;
  e.color = $("tpl-color").value;
  e.font = $("tpl-font").value;
  e.fontSize = num("tpl-fontSize");
  e.align = $("tpl-align").value;
  e.imageOpacity = num("tpl-opacity") / 100;
  e.width = num("tpl-width") || 190;
  e.height = num("tpl-height") || 60;
  return e;
}

// The image row is dimmed for a text-only layout; the opacity only matters for a background seal.
function formChanged() {
  const layout = $("tpl-layout").value;
  $("tpl-imgrow").classList.toggle("dim", layout === "text");
  show("tpl-opacity-row", layout === "image-bg");
  $("tpl-opacity-val").textContent = $("tpl-opacity").value;
  $("tpl-nameWidth-val").textContent = $("tpl-nameWidth").value;
}

let previewSeq = 0;
const askPreview = debounce(async () => {
  const e = readForm(), img = $("tpl-prev");
  if (!e) { img.removeAttribute("src"); return; }
  const seq = ++previewSeq;
  let r;
  try {
    r = await rpc("templates.preview", { template: e, cert: KX.certSel || "" });
  } catch {
    if (seq === previewSeq) img.removeAttribute("src");
    return;
  }
  if (seq !== previewSeq) return;
  if (r && r.image) img.src = r.image;
  else img.removeAttribute("src");
}, 200);

function newTemplate() {
  const t = clone(tplOrDefault() || {});
  t.id = "";
  t.name = "Mẫu mới " + (KX.templates.length + 1);
  editTemplate(t);
  const name = $("tpl-name");
  name.focus();
  name.select();
}

async function saveEdited(setDefault, btn) {
  const e = readForm();
  if (!e) return;
  const r = await withButton(btn, () => saveTemplate(e, setDefault));
  if (!r) return;
  const saved = tplById(r.saved);
  if (saved) cfg.edit = clone(saved);
  fillForm();
  renderTplList();
  askPreview();
  toast(setDefault ? "Đã lưu và đặt làm mẫu mặc định" : "Đã lưu mẫu ký", "done");
}

async function deleteEdited() {
  const e = cfg.edit;
  if (!e || !e.id) return;
  if (!(await confirmBox("Xóa mẫu ký", "Xóa mẫu <b>" + esc(e.name) + "</b>?"))) return;
  if (!(await deleteTemplate(e.id))) return;
  cfg.edit = null;
  drawTemplates();
}

// A chosen image: a text-only layout takes the image to the left of the text.
function tplSetImage(file) {
  const e = cfg.edit;
  if (!e || !file) return;
  e.imageFile = file;
  if ($("tpl-layout").value === "text") $("tpl-layout").value = "image-left";
  $("tpl-imgstate").textContent = "Đã chọn ảnh (nhớ bấm Lưu mẫu)";
  formChanged();
  askPreview();
}

function dropImage(stateText) {
  const e = cfg.edit;
  e.imageFile = "";
  $("tpl-layout").value = "text";
  $("tpl-imgstate").textContent = stateText;
  formChanged();
  askPreview();
}

const pickImage = () =>
  pickVia("templates.pickImage", "Đường dẫn ảnh chữ ký/con dấu (PNG, JPG)", "templates.importImage", "path");

const strength = () => Number($("gal-strength").value) || 50;

async function removeBackground() {
  const e = cfg.edit;
  if (!e) return;
  if (!e.imageFile) { toast("Hãy chọn ảnh trước (Kho ảnh hoặc Chọn ảnh)", "warn"); return; }
  const r = await call("templates.removeBg", { file: e.imageFile, strength: strength() });
  if (!r) return;
  tplSetImage(r.file);
  toast("Đã xóa nền ảnh (ảnh gốc vẫn giữ trong Kho ảnh)", "done");
}

// ------------------------------------------------------------ gallery

async function openGallery() {
  if (!cfg.edit) return;
  if (await loadGallery()) openDialog("dlg-gallery");
}

async function loadGallery() {
  const r = await call("templates.gallery");
  if (!r) return false;
  const using = (cfg.edit && cfg.edit.imageFile) || "";
  $("gal-builtin").innerHTML = (r.builtin || []).map((b) =>
    '<div class="gal-item' + (using === "tx-" + b.id + ".png" ? " sel" : "") + '" data-builtin="' + esc(b.id) +
      '" title="' + esc(b.name) + '"><img src="' + esc(b.thumb) + '" alt=""><span>' + esc(b.name) + "</span></div>").join("");
  const mine = r.mine || [];
  $("gal-mine").innerHTML = mine.length === 0
    ? '<div class="muted gal-empty">Chưa có ảnh nào. Bấm “Thêm ảnh từ máy...” hoặc kéo thả ảnh vào khung xem trước.</div>'
    : mine.map((m) => {
      const used = m.used && m.used.length ? m.used : null;
      return '<div class="gal-item' + (using === m.file ? " sel" : "") + '" data-file="' + esc(m.file) + '" title="' +
        esc(used ? "Đang dùng trong mẫu: " + used.join(", ") : m.name) + '"><img src="' + esc(m.thumb) + '" alt="">' +
        '<span class="' + (used ? "ok" : "muted") + '">' + (used ? "Đang dùng" : "Chưa dùng") + "</span>" +
        '<span class="gal-acts"><button data-act="bg">Xóa nền</button><button data-act="del" class="danger">Xóa</button></span></div>';
    }).join("");
  return true;
}

async function galleryClick(ev) {
  const item = ev.target.closest(".gal-item");
  if (!item) return;
  const act = ev.target.closest("button[data-act]");
  const builtin = item.getAttribute("data-builtin"), file = item.getAttribute("data-file");
  if (builtin !== null) {
    const r = await call("templates.useBuiltin", { id: builtin });
    if (!r) return;
    tplSetImage(r.file);
    closeDialog("dlg-gallery");
  } else if (act && act.getAttribute("data-act") === "del") {
    if (!(await confirmBox("Xóa ảnh", "Xóa ảnh này khỏi kho ảnh?"))) return;
    const r = await call("templates.deleteImage", { file });
    if (r === null) return;
    // Only the copy changes: the saved template keeps its image until it is saved again.
    if (cfg.edit && cfg.edit.imageFile === file) dropImage("(chưa chọn) - nhớ bấm Lưu mẫu");
    await loadGallery();
  } else if (act && act.getAttribute("data-act") === "bg") {
    const r = await call("templates.removeBg", { file, strength: strength() });
    if (!r) return;
    tplSetImage(r.file);
    toast("Đã tạo ảnh xóa nền và chọn cho mẫu này", "done");
    await loadGallery();
  } else {
    tplSetImage(file);
    closeDialog("dlg-gallery");
  }
}

// ------------------------------------------------------------ certificates

function renderCerts() {
  const certs = KX.certs;
  if (certs.length === 0) {
    $("cert-cards").innerHTML = '<div class="muted cert-empty">Chưa thấy chữ ký số nào. Cắm USB Token rồi bấm Đọc lại chữ ký số.</div>';
    return;
  }
  $("cert-cards").innerHTML = certs.map((c) => {
    const kind = c.status === "expired" ? "expired" : c.status === "expiring" ? "expiring" : "ok";
    const lines = [];
    if (c.org) lines.push(esc(c.org));
    if (c.taxCode) lines.push("MST: " + esc(c.taxCode));
    if (c.personalId) lines.push(esc(c.personalId));
    if (c.issuer) lines.push("Nhà cung cấp: " + esc(c.issuer));
    lines.push("Hiệu lực: " + esc(c.notBefore) + " - " + esc(c.notAfter) + " <b>" + esc(c.statusText) + "</b>");
    lines.push("Serial: " + esc(c.serial));
    if (c.provider) lines.push("Driver: " + esc(c.provider));
    let remote = "";
    if (c.remoteAllowed) {
      remote = '<div class="cc-remote ' + (c.pinSaved ? "ok" : "warn") + '">Quản trị đã cho phép <b>ký từ xa</b> bằng chứng thư này' +
        (c.pinSaved ? ": máy sẽ tự ký khi tài liệu được đồng ý, không cần nhập PIN."
                    : ". Hãy bấm “Lưu mã PIN...” để máy tự ký mà không cần người nhập PIN.") + "</div>";
    }
    let acts = c.pinSaved
      ? '<span class="ok">✓ Đã lưu mã PIN</span> <button data-act="forget">Xóa mã PIN đã lưu</button>'
      : '<button data-act="pin">Lưu mã PIN...</button>';
    if (!c.remoteAllowed) {
      acts += '<label class="check"><input type="checkbox" data-act="auto"' + (c.autoSign ? " checked" : "") +
        "> Tự động ký tài liệu tôi đã đồng ý trên điện thoại (khi chạy nền)</label>";
    }
    acts += '<button data-act="view">Xem chứng thư</button>';
    return '<div class="cert-card cc-' + kind + '" data-thumb="' + esc(c.thumb) + '"><div class="cc-name">' + esc(c.name) +
      '</div><div class="cc-info">' + lines.join("<br>") + "</div>" + remote + '<div class="cc-acts">' + acts + "</div></div>";
  }).join("");
}

async function reloadCards() {
  await loadCerts(false);
  renderCerts();
}

async function certClick(ev) {
  const el = ev.target.closest("[data-act]"), card = ev.target.closest(".cert-card");
  if (!el || !card) return;
  const thumb = card.getAttribute("data-thumb"), act = el.getAttribute("data-act");
  const cert = certByThumb(thumb);
  if (!cert) return;
  if (act === "pin") openPinDialog(cert);
  else if (act === "forget") { await call("certs.forgetPin", { thumb }); await reloadCards(); }
  else if (act === "view") call("certs.view", { thumb });
  else if (act === "auto" && ev.type === "change") {
    const on = el.checked;
    el.disabled = true;
    const r = await call("certs.autoSign", { thumb, on });
    if (r === null) el.checked = !on;
    await reloadCards();
  }
}

// ------------------------------------------------------------ options

function tsaOptions(policyTsa) {
  return [
    ["", "Theo nhà cung cấp Kestrova" + (policyTsa ? " (" + policyTsa + ")" : " (chưa cấu hình)")],
    [TSA_DIGICERT, "DigiCert (quốc tế, miễn phí)"],
    [TSA_SECTIGO, "Sectigo (quốc tế, miễn phí)"],
    ["custom", "Nhập địa chỉ khác..."],
  ].map(([value, text]) => '<option value="' + esc(value) + '">' + esc(text) + "</option>").join("");
}

function boxesText(s) {
  const n = s && Array.isArray(s.defaultBoxes) ? s.defaultBoxes.length : 0;
  return n > 0 ? "Đang dùng vị trí đã lưu (" + n + " ô)." : "Mặc định: góc dưới bên phải trang cuối.";
}

function fillOptions(s) {
  if (!s) return;
  $("opt-out").value = s.outputDir || "";
  $("opt-suffix").value = s.nameSuffix || "";
  $("opt-reason").value = s.reason || "";
  $("opt-location").value = s.location || "";
  setChecked("opt-tsa", s.useTsa);
  const sel = $("opt-tsa-sel"), url = s.tsaUrl || "";
  sel.innerHTML = tsaOptions(s.policyTsa);
  const preset = url === "" || url === TSA_DIGICERT || url === TSA_SECTIGO;
  sel.value = preset ? url : "custom";
  $("opt-tsa-url").value = preset ? "" : url;
  show("opt-tsa-url", !preset);
  setChecked("opt-convert", s.autoConvert);
  setChecked("opt-compress", s.compress);
  $("opt-quality").innerHTML = qualityOptions(s.compressQuality);
  $("opt-boxes").textContent = boxesText(s);
}

async function saveOptions(btn) {
  const tsa = $("opt-tsa-sel").value;
  const p = {
    nameSuffix: $("opt-suffix").value,
    reason: $("opt-reason").value,
    location: $("opt-location").value,
    useTsa: $("opt-tsa").checked,
    tsaUrl: tsa === "custom" ? $("opt-tsa-url").value.trim() : tsa,
    autoConvert: $("opt-convert").checked,
    compress: $("opt-compress").checked,
    compressQuality: Number($("opt-quality").value),
  };
  const s = await withButton(btn, () => call("settings.save", p));
  if (!s) return;
  useSettings(s);
  fillOptions(s);
  toast("Đã lưu tùy chọn ký", "done");
}

async function pickOutputHere() {
  const s = await pickOutput();
  if (s) $("opt-out").value = s.outputDir || "";
}

async function resetBoxes(btn) {
  const s = await withButton(btn, () => call("settings.save", { resetBoxes: true }));
  if (!s) return;
  useSettings(s);
  $("opt-boxes").textContent = "Mặc định: góc dưới bên phải trang cuối.";
  toast("Đã đặt lại vị trí ký mặc định", "done");
}

// ------------------------------------------------------------ background and notifications

function fillBackground(s) {
  if (!s) return;
  setChecked("bg-background", s.background);
  setChecked("bg-autostart", s.autostart);
  setChecked("bg-expiry", s.expiryReminder);
  setChecked("bg-share", s.shareCerts);
  $("bg-phone").value = s.contactPhone || "";
  $("bg-perday").value = s.autoSignPerDay || 50;
}

async function saveBackground(btn) {
  const p = {
    background: $("bg-background").checked,
    autostart: $("bg-autostart").checked,
    expiryReminder: $("bg-expiry").checked,
    shareCerts: $("bg-share").checked,
    contactPhone: $("bg-phone").value.trim(),
    autoSignPerDay: num("bg-perday") || 50,
  };
  const s = await withButton(btn, () => call("settings.save", p));
  if (!s) return;
  useSettings(s);
  fillBackground(s);
  toast("Đã lưu", "done");
  loadState();
}

// ------------------------------------------------------------ account

function renderAcct() {
  const st = KX.state || {}, u = st.user;
  show("acct-login", !u);
  show("acct-user-box", !!u);
  if (u) {
    $("acct-who").innerHTML = "Đang đăng nhập: <b>" + esc(u.name) + "</b> · " + esc(u.tenantName) +
      (u.role === "admin" ? ' <span class="muted">(quản trị đơn vị)</span>' : "");
    show("acct-admin", u.role === "admin");
  }
  const rows = [
    ["Phiên bản", "Kestrova " + (st.version || "") + " (" + (st.buildDate || "") + ")"],
    ["Mã máy", st.deviceId || ""],
    ["Kết nối", st.online ? "Đã kết nối máy chủ Kestrova" : "Chưa kết nối (các chức năng ký vẫn dùng bình thường)"],
  ];
  $("acct-info").innerHTML = rows.map(([k, v]) => "<tr><th>" + esc(k) + "</th><td>" + esc(v) + "</td></tr>").join("");
}

async function acctLogin(btn) {
  await withButton(btn, () => doLogin($("acct-user").value.trim(), $("acct-pass").value));
  $("acct-pass").value = "";
  renderAcct();
}

async function acctLogout(btn) {
  await withButton(btn, doLogout);
  renderAcct();
}

async function changePassword(btn) {
  const p = { old: $("acct-old").value, "new": $("acct-new").value };
  const r = await withButton(btn, () => call("wf.changePassword", p));
  if (r === null) return;
  $("acct-old").value = "";
  $("acct-new").value = "";
  toast("Đã đổi mật khẩu", "done");
}

// ------------------------------------------------------------ wiring

const on = (id, ev, fn) => $(id).addEventListener(ev, fn);
const click = (id, fn) => on(id, "click", (ev) => fn(ev.currentTarget));

bus.on("show:config", showConfig);
// A PIN saved through the dialog shows on the cards at once.
bus.on("certs", () => { if (KX.screen === "config") renderCerts(); });

qsa(".cfg-tab").forEach((b) => b.addEventListener("click", () => selectTab(b.getAttribute("data-tab"))));

on("tpl-list", "click", (ev) => {
  const item = ev.target.closest(".tpl-item");
  const t = item && tplById(item.getAttribute("data-id"));
  if (t) editTemplate(t);
});
on("tpl-form", "input", () => { formChanged(); askPreview(); });
on("tpl-form", "change", () => { formChanged(); askPreview(); });
click("tpl-new", newTemplate);
click("tpl-save", (b) => saveEdited(false, b));
click("tpl-default", (b) => saveEdited(true, b));
click("tpl-del", deleteEdited);
click("tpl-gallery", openGallery);
click("tpl-pick", async () => { const r = await pickImage(); if (r) tplSetImage(r.file); });
click("tpl-removebg", removeBackground);
click("tpl-noimg", () => {
  if (!cfg.edit) return;
  if (!cfg.edit.imageFile) { toast("Mẫu này chưa có ảnh", "warn"); return; }
  dropImage("(chưa chọn) - nhớ bấm Lưu mẫu");
});
setupDrop($("tpl-frame"), (files) => {
  if (!cfg.edit) return;
  uploadFile(files[0], "template").then((r) => { if (r) tplSetImage(r.file); }, showError);
});

on("dlg-gallery", "click", galleryClick);
click("gal-add", async () => { await pickImage(); await loadGallery(); });

click("cert-reload", async () => { await loadCerts(true); renderCerts(); });
on("cert-cards", "click", certClick);
on("cert-cards", "change", certClick);

on("opt-tsa-sel", "change", () => show("opt-tsa-url", $("opt-tsa-sel").value === "custom"));
click("opt-out-pick", pickOutputHere);
click("opt-save", saveOptions);
click("opt-reset", resetBoxes);
click("bg-save", saveBackground);

click("acct-login-go", acctLogin);
on("acct-pass", "keydown", (ev) => { if (ev.key === "Enter") acctLogin($("acct-login-go")); });
click("acct-logout", acctLogout);
click("acct-admin", () => call("wf.openOrgAdmin"));
click("acct-chpw", changePassword);
click("acct-logs", () => call("app.openLogs"));
