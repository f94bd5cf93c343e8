// The frame every screen relies on: the one object the page exports, the token, calls to the
// program, dialogs, prompts, toasts, screen switching, the main screen's state, the shared
// certificate and template lists, the PIN and update dialogs, the poll loop, the event bus the
// screens talk through and the reporting of script errors.

// The hotline shown before the first state arrives; the program's built-in default.
const KX_DEFAULT_HOTLINE = "1900 0000";

// The page's shared state, and the one global: the tests and the frame's callers read it. Each
// screen's own record (files, pos, big, cfg, ib) is put here by its module.
export const KX = {
  token: null,
  state: null,
  certs: [],
  certSel: "",
  templates: [],
  defaultTpl: "",
  settings: null,
  screen: "main",
  started: false,  // the start (state, lists, first screen, poll) is over
  noticeId: 0,
  lastJob: null,
  polls: 0,  // polls answered or failed so far
  lost: false,  // the program has stopped (see programLost)
  // Counts the page's own logins and logouts, at their start and at their answer: a call made
  // before one of them that answers "not logged in" met the session the page ended on purpose.
  session: 0,
};
window.KX = KX;

// ---------------------------------------------------------------- events between the screens

// "show:<screen>" when a screen is shown (also when the program sent the page to it), "job" with
// each polled job (or null), "certs" after a saved PIN reloaded the certificates, "started" once
// the start has shown the first screen, "files" and "settings" when files.js or settings.js took
// a new view or settings, "verify" with the path of a file for the verification screen to check,
// "send" for the send dialog of the ticked rows, "lost" once the program has stopped.
// The screens talk only through these: none imports another.
const listeners = new Map();

export const bus = {
  on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
  },
  // A listener that throws is reported on the console and does not keep the others from their turn.
  emit(name, arg) {
    for (const fn of listeners.get(name) || []) {
      try { fn(arg); } catch (e) { console.error(name + " listener:", e); }
    }
  },
};

// ---------------------------------------------------------------- token

(() => {
  const m = /(?:^#|[#&])t=([A-Za-z0-9_-]+)/.exec(window.location.hash || "");
  if (m) {
    KX.token = m[1];
    try { window.sessionStorage.setItem("kx_t", KX.token); } catch { /* storage refused: memory only */ }
    // The token must not stay visible in the address.
    try { window.history.replaceState(null, "", window.location.pathname); } catch { /* keep going */ }
    return;
  }
  try { KX.token = window.sessionStorage.getItem("kx_t") || null; } catch { KX.token = null; }
})();

// ---------------------------------------------------------------- errors and small helpers

export class KXError extends Error {
  constructor(rec) {
    rec = rec || {};
    super(rec.message || "Có lỗi không xác định.");
    this.code = rec.code || "KX-999";
    this.fix = Array.isArray(rec.fix) ? rec.fix.slice() : [];
    this.detail = rec.detail || "";
  }
}
KXError.prototype.name = "KXError";

// The program has stopped: its own answer to a call it cut short, and what the page says when
// nobody answers on its address any more (the program's words, kept here for that case).
const KX_STOPPED = { code: "KX-404", message: "Kestrova đã dừng.",
                     fix: ["Mở lại Kestrova.", "Làm lại thao tác vừa làm nếu nó chưa xong."] };
// A page without the running program's token (its address typed, kept from an earlier run, or
// opened without the "#t=" part): the program opens its pages with the token when started again.
const KX_REOPEN_STEP = "Chạy lại Kestrova (không cần tắt chương trình đang chạy): giao diện sẽ mở với phiên làm việc đúng.";

export const $ = (id) => document.getElementById(id);
export const qsa = (sel, root) => [...(root || document).querySelectorAll(sel)];
// A deep copy of a JSON value (null and undefined stay as they are).
export const clone = (v) => (v === undefined || v === null ? v : JSON.parse(JSON.stringify(v)));
// The template of an id among the loaded ones, or undefined.
export const tplById = (id) => (KX.templates || []).find((t) => t.id === id);

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function esc(v) {
  if (v === undefined || v === null) return "";
  return String(v).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Escaped text whose line breaks are kept.
export const escLines = (v) => esc(v).replace(/\r?\n/g, "<br>");

export function show(el, on) {
  if (typeof el === "string") el = $(el);
  if (el) el.classList.toggle("hidden", !on);
}

export function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => { timer = null; fn(...args); }, ms);
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- calls

async function readEnvelope(res) {
  let text;
  try {
    text = await res.text();
  } catch (err) {
    // The program went while it answered: the answer broke off.
    programLost();
    throw stoppedError(err);
  }
  const env = JSON.parse(text);
  if (!env || env.ok !== true) {
    const e = new KXError(env && env.error);
    if (stopped(e)) programLost();
    throw e;
  }
  return env.data;
}

// True once the page has learnt that the program stopped (it never comes back on this address):
// the screens that follow a job end their progress and free their buttons ("lost" on the bus).
function programLost() {
  if (KX.lost) return false;
  KX.lost = true;
  bus.emit("lost");
  return true;
}

const stopped = (e) => e instanceof KXError && e.code === KX_STOPPED.code;

// A request that could not be made at all: on the loopback address, nobody listens any more.
function stoppedError(err) {
  return new KXError({ ...KX_STOPPED, detail: String((err && err.message) || err) });
}

async function post(url, init) {
  let res;
  try {
    res = await fetch(url, init);
  } catch (err) {
    programLost();
    throw stoppedError(err);
  }
  return res;
}

export async function rpc(name, params) {
  const res = await post("/api/" + name, {
    method: "POST",
    headers: { "X-KX-Token": KX.token || "", "Content-Type": "application/json" },
    body: JSON.stringify(params || {}),
  });
  if (res.status === 403) throw new KXError({ code: "KX-999", message: "Phiên làm việc không hợp lệ.", fix: [KX_REOPEN_STEP] });
  return readEnvelope(res);
}

export async function call(name, params) {
  const session = KX.session;
  try {
    return await rpc(name, params);
  } catch (e) {
    if (!sessionEnded(e, session, name)) showError(e);
    return null;
  }
}

// The page logs in or out: the calls still on their way belong to the session before.
export function sessionChanging() { KX.session++; }

// True when e answers a call of a session the page has left since the call was made (the answer
// can come before the logout's own): its "not logged in", or any failure of a workflow call, as
// the program cancels the exchanges of a session that ends.
export function sessionEnded(e, session, name) {
  if (!e || session === KX.session) return false;
  return e.code === "KX-304" || String(name || "").startsWith("wf.");
}

// Runs fn with the button disabled and enables it again when fn is done; with keepOnSuccess only
// when fn failed or yielded null (a failed call). A failure never leaves a button dead.
export async function withButton(btn, fn, keepOnSuccess) {
  if (btn) btn.disabled = true;
  const back = () => { if (btn) btn.disabled = false; };
  let v;
  try {
    v = await fn();
  } catch (e) {
    back();
    throw e;
  }
  if (v === null || !keepOnSuccess) back();
  return v;
}

export async function uploadFile(file, purpose) {
  const res = await post("/upload?purpose=" + encodeURIComponent(purpose || "file"), {
    method: "POST",
    headers: { "X-KX-Token": KX.token || "", "X-File-Name": encodeURIComponent(file.name) },
    body: file,
  });
  return readEnvelope(res);
}

// ---------------------------------------------------------------- dialogs

const kxDialogs = { stack: [], hooks: {} };

export function openDialog(id) {
  const dlg = $(id);
  if (!dlg) return;
  const ov = $("overlay");
  if (!kxDialogs.stack.includes(id)) kxDialogs.stack.push(id);
  const depth = kxDialogs.stack.length;
  dlg.style.zIndex = String(60 + 2 * depth);
  ov.style.zIndex = String(59 + 2 * depth);
  show(ov, true);
  show(dlg, true);
  if (id === "dlg-pos") return;
  setTimeout(() => {
    const fields = qsa("input, textarea", dlg).filter((f) => {
      if (f.readOnly || f.disabled || f.offsetParent === null) return false;
      return f.tagName === "TEXTAREA" || /^(text|password|tel|number|search|email|url)$/.test(f.type);
    });
    const field = fields.find((f) => f.tagName === "INPUT") || fields[0];
    if (field) field.focus();
  }, 30);
}

export function closeDialog(id) {
  const dlg = $(id);
  if (!dlg) return;
  show(dlg, false);
  const i = kxDialogs.stack.indexOf(id);
  if (i >= 0) kxDialogs.stack.splice(i, 1);
  const ov = $("overlay");
  if (kxDialogs.stack.length === 0) show(ov, false);
  else ov.style.zIndex = String(59 + 2 * kxDialogs.stack.length);
  const hook = kxDialogs.hooks[id];
  if (hook) {
    delete kxDialogs.hooks[id];
    hook();
  }
}

// A one-shot function run when the dialog next closes, however it closes.
export function onDialogClose(id, fn) { kxDialogs.hooks[id] = fn; }

const dialogOpen = () => kxDialogs.stack.length > 0;

function closeAllDialogs() {
  kxDialogs.stack.slice().reverse().forEach(closeDialog);
}

export function showError(err) {
  if (!(err instanceof KXError)) {
    err = new KXError(err && typeof err === "object" && err.message ? err : { message: String(err) });
  }
  $("err-msg").textContent = err.message;
  const ol = $("err-steps");
  ol.textContent = "";
  for (const s of err.fix) {
    const li = document.createElement("li");
    li.textContent = s;
    ol.appendChild(li);
  }
  show("err-steps-box", err.fix.length > 0);
  $("err-code").textContent = err.code;
  $("err-hot").textContent = hotline();
  $("err-detail").textContent = err.detail;
  $("err-detail-box").open = false;
  show("err-detail-box", err.detail !== "");
  kxDialogs.lastError = err;
  openDialog("dlg-error");
}

function errorText(err) {
  const lines = ["Lỗi: " + err.message, "Mã lỗi: " + err.code];
  err.fix.forEach((s, i) => lines.push("  " + (i + 1) + ". " + s));
  if (err.detail) lines.push("Chi tiết kỹ thuật: " + err.detail);
  const st = KX.state || {};
  lines.push("Phiên bản: Kestrova " + (st.version || "") + " - Mã máy: " + (st.deviceId || ""));
  return lines.join("\n");
}

async function copyText(text) {
  const fallback = () => {
    const ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.left = "-9999px";
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand("copy"); } catch { /* nothing more to try */ }
    document.body.removeChild(ta);
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try { await navigator.clipboard.writeText(text); } catch { fallback(); }
    return;
  }
  fallback();
}

// One pending question per dialog (slot "prompt" or "confirm"): a newer question ends the older
// with its fallback answer, and so does any way of closing the dialog but its OK button.
function askDialog(id, slot, fallback, fill) {
  return new Promise((resolve) => {
    let done = false;
    const settle = (v) => { if (!done) { done = true; resolve(v); } };
    if (kxDialogs[slot]) kxDialogs[slot](fallback);
    kxDialogs[slot] = settle;
    fill();
    onDialogClose(id, () => { kxDialogs[slot] = null; settle(fallback); });
    openDialog(id);
  });
}

// The OK button of such a dialog: the answer first, then the close (whose fallback comes too late).
function answerDialog(id, slot, value) {
  const settle = kxDialogs[slot];
  kxDialogs[slot] = null;
  if (settle) settle(value);
  closeDialog(id);
}

export function askText(title, label, value) {
  return askDialog("dlg-prompt", "prompt", undefined, () => {
    $("prompt-title").textContent = title || "Nhập";
    $("prompt-label").textContent = label || "";
    $("prompt-input").value = value || "";
  });
}

export function confirmBox(title, html, labels) {
  labels = labels || {};
  return askDialog("dlg-confirm", "confirm", false, () => {
    $("confirm-title").textContent = title || "Xác nhận";
    $("confirm-body").innerHTML = html || "";
    $("confirm-ok").textContent = labels.ok || "Đồng ý";
    $("confirm-cancel").textContent = labels.cancel || "Hủy";
  });
}

export async function pickVia(callName, label, fallbackCall, key) {
  const ans = await call(callName);
  if (!ans || ans.needPrompt !== true) return ans;
  const typed = await askText("Nhập đường dẫn", label, "");
  const text = (typed || "").trim();
  if (!text) return undefined;
  if (!fallbackCall) return { path: text };
  const value = key === "paths" ? text.split(";").map((s) => s.trim()).filter((s) => s !== "") : text;
  return call(fallbackCall, { [key]: value });
}

export function setupDrop(el, onFiles) {
  if (typeof el === "string") el = $(el);
  el.addEventListener("dragenter", (e) => { e.preventDefault(); el.classList.add("drag"); });
  el.addEventListener("dragover", (e) => { e.preventDefault(); el.classList.add("drag"); });
  el.addEventListener("dragleave", (e) => {
    // Moving onto a child is no leaving.
    if (e.relatedTarget && el.contains(e.relatedTarget)) return;
    el.classList.remove("drag");
  });
  el.addEventListener("drop", (e) => {
    e.preventDefault();
    el.classList.remove("drag");
    const files = e.dataTransfer && e.dataTransfer.files;
    if (files && files.length > 0) onFiles([...files]);
  });
}

// ---------------------------------------------------------------- toasts

export function toast(text, kind, title) {
  kind = kind || "info";
  const box = document.createElement("div");
  box.className = "toast " + kind;
  if (title) {
    const b = document.createElement("b");
    b.textContent = title;
    box.appendChild(b);
  }
  box.appendChild(document.createTextNode(text == null ? "" : String(text)));
  $("toasts").appendChild(box);
  setTimeout(() => box.remove(), kind === "error" ? 9000 : 5000);
  return box;
}

// ---------------------------------------------------------------- screens

// Shows a screen and runs its handlers ("show:<name>"), which load what it shows; with
// { fresh: true } they are not run, as the caller has just loaded it.
export function go(name, opts) {
  if (name === "update") { openUpdate(); return; }
  const target = $("scr-" + name);
  if (!target) return;
  qsa("section.screen").forEach((s) => show(s, s === target));
  KX.screen = name;
  const w = Number(target.getAttribute("data-w")), h = Number(target.getAttribute("data-h"));
  if (w && h) rpc("app.resize", { w, h }).catch(() => { /* a window that keeps its size */ });
  if (!(opts && opts.fresh)) bus.emit("show:" + name);
}

// ---------------------------------------------------------------- state of the main screen

// A required update opens its dialog once; an offered one asks once per version.
let requiredShown = false;
let updatePromptedFor = "";

const hotline = () => (KX.state && KX.state.hotline) || KX_DEFAULT_HOTLINE;

// An address without a scheme is a web address.
function websiteURL(site) {
  site = String(site || "").trim();
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(site) ? site : "https://" + site;
}

export async function loadState() {
  const session = KX.session;
  let st;
  try { st = await rpc("app.state"); } catch { return; /* the old state stays */ }
  // The state of a session the page has left since (a login or logout answered meanwhile with
  // the newer one) must not replace it.
  if (st && session === KX.session) { KX.state = st; applyState(); }
}

export function setTodo(count) {
  count = Number(count) || 0;
  for (const id of ["todo-badge", "ib-todo"]) {
    const el = $(id);
    if (!el) continue;
    el.textContent = String(count);
    show(el, count > 0);
  }
}

export function applyState() {
  const st = KX.state;
  if (!st) return;
  const hot = hotline();
  qsa(".hot-num").forEach((el) => { el.textContent = hot; });
  // The pages are written for Windows; the Linux program names its own facilities instead.
  if (st.platform === "linux") qsa("[data-linux]").forEach((el) => { el.textContent = el.dataset.linux; });
  $("hotline").textContent = hot;
  const site = $("website");
  site.textContent = st.website || "";
  site.href = st.website ? websiteURL(st.website) : "#";
  $("ver-big").textContent = "V" + String(st.version || "").split(".")[0];
  $("ver-date").textContent = st.buildDate || "";
  setTodo(st.todo || 0);
  const up = st.update || null;
  show("upd-dot", !!up);

  const lines = [];
  if (st.notice) lines.push(esc(st.notice));
  if (up && up.required) {
    lines.push("<b>Cần cập nhật ngay</b> lên phiên bản <b>" + esc(up.version) +
               "</b> (bản sửa lỗi quan trọng). Bấm <b>Cập nhật phiên bản mới</b>.");
  } else if (up) {
    lines.push("Có phiên bản mới <b>" + esc(up.version) + "</b>. Bấm <b>Cập nhật phiên bản mới</b>.");
  }
  for (const c of KX.certs) {
    const renew = " Gọi <b>" + esc(hot) + "</b> để gia hạn.";
    if (c.status === "expired") lines.push("Chứng thư <b>" + esc(c.name) + "</b> đã hết hạn." + renew);
    else if (c.status === "expiring") lines.push("Chứng thư <b>" + esc(c.name) + "</b> còn " + esc(c.daysLeft) + " ngày." + renew);
  }
  const box = $("main-notice");
  box.innerHTML = lines.join("<br>");
  show(box, lines.length > 0);

  if (up && up.required) {
    if (!requiredShown && !dialogOpen()) { requiredShown = true; openUpdate(); }
  } else if (up && up.version && updatePromptedFor !== up.version && !dialogOpen()) {
    updatePromptedFor = up.version;
    promptUpdate(up);
  }
}

// ---------------------------------------------------------------- certificates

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
  const c = KX.certs.find((x) => x.thumb === KX.certSel);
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

// ---------------------------------------------------------------- templates

export async function loadTemplates() {
  let r;
  try { r = await rpc("templates.list"); } catch { return; /* the old lists stay */ }
  if (!r) return;
  KX.templates = r.templates || [];
  KX.defaultTpl = r["default"] || "";
  fillTemplateSelects();
}

export function templateOptionsHTML(selected, inherit) {
  let html = inherit ? '<option value="">(Theo mẫu của file)</option>' : "";
  for (const t of KX.templates) {
    html += '<option value="' + esc(t.id) + '"' + (t.id === selected ? " selected" : "") + ">" + esc(t.name) + "</option>";
  }
  html += '<option value="invisible"' + (selected === "invisible" ? " selected" : "") + ">Ký ẩn (không hiện hình)</option>";
  return html;
}

export function fillTemplateSelects() {
  for (const sel of qsa("select.tpl-sel")) {
    const inherit = sel.id === "pos-tpl";
    let cur = sel.value;
    if (!cur && !(inherit && sel.options.length)) cur = KX.defaultTpl;
    sel.innerHTML = templateOptionsHTML(cur, inherit);
  }
}

export function qualityOptions(selected) {
  let html = "";
  for (let q = 100; q >= 10; q -= 10) {
    html += '<option value="' + q + '"' + (Number(selected) === q ? " selected" : "") + ">" + q + "</option>";
  }
  return html;
}

// ---------------------------------------------------------------- PIN dialog

export function openPinDialog(cert) {
  kxDialogs.pinCert = cert;
  $("pin-cert").textContent = cert.label || cert.name || "";
  $("pin-input").value = "";
  $("pin-go").disabled = false;
  // The PIN never stays in the page after the dialog.
  onDialogClose("dlg-pin", () => { $("pin-input").value = ""; kxDialogs.pinCert = null; });
  openDialog("dlg-pin");
}

async function savePin() {
  const cert = kxDialogs.pinCert, btn = $("pin-go");
  const pin = $("pin-input").value;
  if (!cert || pin === "" || btn.disabled) return;
  const r = await withButton(btn, () => call("certs.savePin", { thumb: cert.thumb, pin }));
  if (r === null) return;
  closeDialog("dlg-pin");
  toast("Đã lưu mã PIN cho " + (cert.name || cert.label || ""), "done");
  await loadCerts(false);
  bus.emit("certs");
}

// ---------------------------------------------------------------- updates

async function promptUpdate(up) {
  const html = "Có phiên bản mới <b>" + esc(up.version) + "</b>." +
    (up.notes ? "<br>" + escLines(up.notes) : "") +
    "<br><br><b>Cập nhật ngay bây giờ?</b><br>Kestrova sẽ tải bộ cài, kiểm tra mã an toàn rồi tự cài đặt và mở lại.";
  if (await confirmBox("Có bản cập nhật mới", html, { ok: "Cập nhật ngay", cancel: "Để sau" })) openUpdate();
}

async function openUpdate() {
  const body = $("upd-body"), btn = $("upd-go");
  body.textContent = "Đang kiểm tra phiên bản mới...";
  show(btn, false);
  btn.disabled = false;
  openDialog("dlg-update");
  const r = await call("update.check");
  if (r === null || r === undefined) { body.textContent = "Không kiểm tra được."; return; }
  let html = "Phiên bản đang dùng: <b>" + esc(r.current) + "</b> (" + esc(r.buildDate) + ")";
  if (r.available) {
    html += "<br>Phiên bản mới: <b>" + esc(r.latest) + "</b>" + (r.size ? " · " + esc(r.size) : "");
    if (r.notes) html += "<br>" + escLines(r.notes);
    html += "<br>Kestrova sẽ tải bộ cài, kiểm tra mã an toàn rồi tự cài đặt và mở lại.";
    show(btn, true);
  } else if (!r.online) {
    html += "<br>Không kết nối được máy chủ cập nhật. Kiểm tra Internet hoặc tải bộ cài mới tại <b>" +
            esc((KX.state && KX.state.website) || "") + "</b>.";
  } else {
    html += "<br>Bạn đang dùng phiên bản mới nhất.";
  }
  body.innerHTML = html;
}

async function applyUpdate() {
  const body = $("upd-body"), btn = $("upd-go");
  if (btn.disabled) return;
  const line = (t) => { const d = document.createElement("div"); d.textContent = t; body.appendChild(d); };
  line("Đang tải bản cập nhật...");
  const r = await withButton(btn, () => call("update.apply"), true);
  if (r === null) return;
  // The program ends for its installer: that is no loss to tell.
  KX.updating = true;
  line("Đang cài đặt, Kestrova sẽ tự mở lại.");
}

// ---------------------------------------------------------------- job progress

// What the bars of an ended job show besides their width: "stopped" when it was cancelled
// ("KX-111"), "failed" when it ended with an error or with files that failed, else "" (the
// colours of a running or fully signed job).
export function jobEndState(job) {
  if (!job || job.running) return "";
  if (job.error && job.error.code === "KX-111") return "stopped";
  return job.error || job.failed > 0 ? "failed" : "";
}

// The words for those states where a bar has no text of its own.
export const KX_BAR_STATE_TEXT = { failed: "Có lỗi", stopped: "Đã dừng" };

// Gives the progress bar that holds the element of this id the look of the state.
export function setBarState(id, state) {
  const box = $(id).closest(".progress");
  box.classList.toggle("failed", state === "failed");
  box.classList.toggle("stopped", state === "stopped");
}

// ---------------------------------------------------------------- polling

async function pollOnce() {
  try {
    const r = (await rpc("app.poll", { since: KX.noticeId })) || {};
    for (const n of r.notices || []) {
      if (!(n.id > KX.noticeId)) continue;
      KX.noticeId = n.id;
      toast(n.text, n.kind, n.title);
    }
    if (typeof r.todo === "number") setTodo(r.todo);
    if (r["goto"]) {
      closeAllDialogs();
      go(r["goto"]);
    }
    KX.lastJob = r.job || null;
    bus.emit("job", KX.lastJob);
    return KX.lastJob && KX.lastJob.running ? 400 : 3000;
  } catch (e) {
    // Said once, and not over an answer that said it already or an update that is installing.
    if (stopped(e) && !KX.lostShown && !KX.updating) {
      KX.lostShown = true;
      const err = kxDialogs.lastError;
      if (!(kxDialogs.stack.includes("dlg-error") && stopped(err))) showError(e);
    }
    return 5000;
  }
}

export async function pollLoop() {
  for (;;) {
    const delay = await pollOnce();
    KX.polls++;
    await sleep(delay);
  }
}

// ---------------------------------------------------------------- script errors

(() => {
  const report = (message) => {
    rpc("app.logError", { where: "js", message }).catch(() => { /* nowhere else to report */ });
  };
  window.addEventListener("error", (e) => {
    report((e.message || "Script error") + " @" + (e.filename || "") + ":" + (e.lineno || 0));
  });
  // A rejected promise nobody handled is a script error too.
  window.addEventListener("unhandledrejection", (e) => {
    const r = e.reason;
    const msg = (r && r.message) || String(r);
    const at = /(\w+:\/\/[^\s)]+):(\d+):\d+/.exec((r && r.stack) || "");
    report(msg + " @" + (at ? at[1] + ":" + at[2] : "promise"));
  });
})();

// ---------------------------------------------------------------- wiring of the frame's own elements

document.addEventListener("click", (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const goEl = t.closest("[data-go]");
  if (goEl) {
    e.preventDefault();
    go(goEl.getAttribute("data-go"));
    return;
  }
  const closer = t.closest("[data-close]");
  if (closer) {
    const dlg = closer.closest(".dialog");
    if (dlg) { e.preventDefault(); closeDialog(dlg.id); }
  }
});

document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || kxDialogs.stack.length === 0) return;
  const top = kxDialogs.stack[kxDialogs.stack.length - 1];
  if (top === "dlg-welcome") return;
  e.preventDefault();
  closeDialog(top);
});

// A file dropped outside every drop zone must not make the browser open it.
window.addEventListener("dragover", (e) => e.preventDefault());
window.addEventListener("drop", (e) => e.preventDefault());

$("website").addEventListener("click", (e) => {
  e.preventDefault();
  const site = KX.state && KX.state.website;
  if (site) rpc("app.openUrl", { url: websiteURL(site) }).catch(() => { /* nothing to open */ });
});

$("err-copy").addEventListener("click", async () => {
  const err = kxDialogs.lastError;
  if (!err) return;
  await copyText(errorText(err));
  toast("Đã sao chép nội dung lỗi", "done");
});

const promptOk = () => answerDialog("dlg-prompt", "prompt", $("prompt-input").value);
$("prompt-ok").addEventListener("click", promptOk);
$("prompt-input").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); promptOk(); } });
$("confirm-ok").addEventListener("click", () => answerDialog("dlg-confirm", "confirm", true));

$("pin-go").addEventListener("click", savePin);
$("pin-input").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); savePin(); } });
$("upd-go").addEventListener("click", applyUpdate);

// What the tests reach of the frame.
Object.assign(KX, { go, call, loadState, openDialog, closeDialog, askText, confirmBox, showError, toast, rpc, KXError,
                    openPinDialog, dialogs: kxDialogs });
