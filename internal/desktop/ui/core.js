// The frame every screen relies on: the global object, the token, calls to the program, dialogs,
// prompts, toasts, screen switching, the main screen's state, the shared certificate and template
// lists, the PIN and update dialogs, the poll loop and the reporting of script errors.
// Classic scripts share one global scope: the helpers below are global on purpose, everything
// else stays inside functions.
"use strict";

// The hotline shown before the first state arrives; the program's built-in default.
var KX_DEFAULT_HOTLINE = "1900 0000";

var KX = {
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
  handlers: {},
  jobListeners: [],
  // Functions called after a saved PIN reloaded the certificates: every screen that draws them.
  certListeners: [],
  lastJob: null,
  polls: 0,  // polls answered or failed so far
  requiredShown: false,
  updatePromptedFor: "",
  files: null,
  pos: null,
  big: null,
  extraCerts: null,
  cfg: null,
  ib: null,
  send: null,
  // Counts the page's own logins and logouts: a call made before one of them that answers "not
  // logged in" met the session the page ended on purpose.
  session: 0,
};

// ---------------------------------------------------------------- token

(function () {
  var m = /(?:^#|[#&])t=([A-Za-z0-9_-]+)/.exec(window.location.hash || "");
  if (m) {
    KX.token = m[1];
    try { window.sessionStorage.setItem("kx_t", KX.token); } catch (e) { /* storage refused: memory only */ }
    // The token must not stay visible in the address.
    try { window.history.replaceState(null, "", window.location.pathname); } catch (e) { /* keep going */ }
    return;
  }
  try { KX.token = window.sessionStorage.getItem("kx_t") || null; } catch (e) { KX.token = null; }
})();

// ---------------------------------------------------------------- errors and small helpers

function KXError(rec) {
  rec = rec || {};
  this.message = rec.message || "Có lỗi không xác định.";
  this.code = rec.code || "KX-999";
  this.fix = Array.isArray(rec.fix) ? rec.fix.slice() : [];
  this.detail = rec.detail || "";
}
KXError.prototype = Object.create(Error.prototype);
KXError.prototype.constructor = KXError;
KXError.prototype.name = "KXError";

var KX_RESTART_STEP = "Tắt hẳn Kestrova rồi mở lại.";

function $(id) { return document.getElementById(id); }
function qs(sel, root) { return (root || document).querySelector(sel); }
function qsa(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

function esc(v) {
  if (v === undefined || v === null) return "";
  return String(v).replace(/[&<>"']/g, function (c) {
    return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
  });
}

// Escaped text whose line breaks are kept.
function escLines(v) { return esc(v).replace(/\r?\n/g, "<br>"); }

function show(el, on) {
  if (typeof el === "string") el = $(el);
  if (el) el.classList.toggle("hidden", !on);
}

function debounce(fn, ms) {
  var timer = null;
  return function () {
    var self = this, args = arguments;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(function () { timer = null; fn.apply(self, args); }, ms);
  };
}

function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

// Calls every listener of a list with arg; one that throws is reported on the console and does
// not keep the others from their turn.
function tellListeners(list, arg, what) {
  list.forEach(function (fn) {
    try { fn(arg); } catch (e) { console.error(what + " listener:", e); }
  });
}

// ---------------------------------------------------------------- calls

function readEnvelope(res) {
  return res.json().then(function (env) {
    if (!env || env.ok !== true) throw new KXError(env && env.error);
    return env.data;
  });
}

function rpc(name, params) {
  return fetch("/api/" + name, {
    method: "POST",
    headers: { "X-KX-Token": KX.token || "", "Content-Type": "application/json" },
    body: JSON.stringify(params || {}),
  }).then(function (res) {
    if (res.status === 403) throw new KXError({ code: "KX-999", message: "Phiên làm việc không hợp lệ.", fix: [KX_RESTART_STEP] });
    return readEnvelope(res);
  }, function (err) {
    throw new KXError({ code: "KX-999", message: "Mất kết nối với phần lõi Kestrova.", fix: [KX_RESTART_STEP],
                        detail: String((err && err.message) || err) });
  });
}

function call(name, params) {
  var session = KX.session;
  return rpc(name, params).catch(function (e) {
    if (!sessionEnded(e, session)) showError(e);
    return null;
  });
}

// The page logs in or out: the calls still on their way belong to the session before.
function sessionChanging() { KX.session++; }

// True when e is the "not logged in" of a session the page has left since the call was made
// (its answer can come before the logout's own).
function sessionEnded(e, session) {
  return !!e && e.code === "KX-304" && session !== KX.session;
}

// Runs fn with the button disabled and enables it again when fn is done; with keepOnSuccess only
// when fn failed or yielded null (a failed call). A failure never leaves a button dead.
function withButton(btn, fn, keepOnSuccess) {
  if (btn) btn.disabled = true;
  var back = function () { if (btn) btn.disabled = false; };
  return Promise.resolve().then(fn).then(function (v) {
    if (v === null || !keepOnSuccess) back();
    return v;
  }, function (e) { back(); throw e; });
}

function uploadFile(file, purpose) {
  return fetch("/upload?purpose=" + encodeURIComponent(purpose || "file"), {
    method: "POST",
    headers: { "X-KX-Token": KX.token || "", "X-File-Name": encodeURIComponent(file.name) },
    body: file,
  }).then(readEnvelope);
}

// ---------------------------------------------------------------- dialogs

var kxDialogs = { stack: [], hooks: {} };

function openDialog(id) {
  var dlg = $(id);
  if (!dlg) return;
  var ov = $("overlay");
  if (kxDialogs.stack.indexOf(id) < 0) kxDialogs.stack.push(id);
  var depth = kxDialogs.stack.length;
  dlg.style.zIndex = String(60 + 2 * depth);
  ov.style.zIndex = String(59 + 2 * depth);
  show(ov, true);
  show(dlg, true);
  if (id === "dlg-pos") return;
  setTimeout(function () {
    var fields = qsa("input, textarea", dlg).filter(function (f) {
      if (f.readOnly || f.disabled || f.offsetParent === null) return false;
      return f.tagName === "TEXTAREA" || /^(text|password|tel|number|search|email|url)$/.test(f.type);
    });
    var field = fields.filter(function (f) { return f.tagName === "INPUT"; })[0] || fields[0];
    if (field) field.focus();
  }, 30);
}

function closeDialog(id) {
  var dlg = $(id);
  if (!dlg) return;
  show(dlg, false);
  var i = kxDialogs.stack.indexOf(id);
  if (i >= 0) kxDialogs.stack.splice(i, 1);
  var ov = $("overlay");
  if (kxDialogs.stack.length === 0) show(ov, false);
  else ov.style.zIndex = String(59 + 2 * kxDialogs.stack.length);
  var hook = kxDialogs.hooks[id];
  if (hook) {
    delete kxDialogs.hooks[id];
    hook();
  }
}

// A one-shot function run when the dialog next closes, however it closes.
function onDialogClose(id, fn) { kxDialogs.hooks[id] = fn; }

function dialogOpen() { return kxDialogs.stack.length > 0; }

function closeAllDialogs() {
  kxDialogs.stack.slice().reverse().forEach(closeDialog);
}

function showError(err) {
  if (!(err instanceof KXError)) {
    err = new KXError(err && typeof err === "object" && err.message ? err : { message: String(err) });
  }
  $("err-msg").textContent = err.message;
  var ol = $("err-steps");
  ol.textContent = "";
  err.fix.forEach(function (s) {
    var li = document.createElement("li");
    li.textContent = s;
    ol.appendChild(li);
  });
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
  var lines = ["Lỗi: " + err.message, "Mã lỗi: " + err.code];
  err.fix.forEach(function (s, i) { lines.push("  " + (i + 1) + ". " + s); });
  if (err.detail) lines.push("Chi tiết kỹ thuật: " + err.detail);
  var st = KX.state || {};
  lines.push("Phiên bản: Kestrova " + (st.version || "") + " - Mã máy: " + (st.deviceId || ""));
  return lines.join("\n");
}

function copyText(text) {
  function fallback() {
    var ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.left = "-9999px";
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand("copy"); } catch (e) { /* nothing more to try */ }
    document.body.removeChild(ta);
  }
  if (navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(text).catch(fallback);
  }
  fallback();
  return Promise.resolve();
}

// One pending question per dialog (slot "prompt" or "confirm"): a newer question ends the older
// with its fallback answer, and so does any way of closing the dialog but its OK button.
function askDialog(id, slot, fallback, fill) {
  return new Promise(function (resolve) {
    var done = false;
    var settle = function (v) { if (!done) { done = true; resolve(v); } };
    if (kxDialogs[slot]) kxDialogs[slot](fallback);
    kxDialogs[slot] = settle;
    fill();
    onDialogClose(id, function () { kxDialogs[slot] = null; settle(fallback); });
    openDialog(id);
  });
}

// The OK button of such a dialog: the answer first, then the close (whose fallback comes too late).
function answerDialog(id, slot, value) {
  var settle = kxDialogs[slot];
  kxDialogs[slot] = null;
  if (settle) settle(value);
  closeDialog(id);
}

function askText(title, label, value) {
  return askDialog("dlg-prompt", "prompt", undefined, function () {
    $("prompt-title").textContent = title || "Nhập";
    $("prompt-label").textContent = label || "";
    $("prompt-input").value = value || "";
  });
}

function confirmBox(title, html, labels) {
  labels = labels || {};
  return askDialog("dlg-confirm", "confirm", false, function () {
    $("confirm-title").textContent = title || "Xác nhận";
    $("confirm-body").innerHTML = html || "";
    $("confirm-ok").textContent = labels.ok || "Đồng ý";
    $("confirm-cancel").textContent = labels.cancel || "Hủy";
  });
}

function pickVia(callName, label, fallbackCall, key) {
  return call(callName).then(function (ans) {
    if (!ans || ans.needPrompt !== true) return ans;
    return askText("Nhập đường dẫn", label, "").then(function (typed) {
      var text = (typed || "").trim();
      if (!text) return undefined;
      if (!fallbackCall) return { path: text };
      var p = {};
      p[key] = key === "paths"
        ? text.split(";").map(function (s) { return s.trim(); }).filter(function (s) { return s !== ""; })
        : text;
      return call(fallbackCall, p);
    });
  });
}

function setupDrop(el, onFiles) {
  if (typeof el === "string") el = $(el);
  el.addEventListener("dragenter", function (e) { e.preventDefault(); el.classList.add("drag"); });
  el.addEventListener("dragover", function (e) { e.preventDefault(); el.classList.add("drag"); });
  el.addEventListener("dragleave", function (e) {
    // Moving onto a child is no leaving.
    if (e.relatedTarget && el.contains(e.relatedTarget)) return;
    el.classList.remove("drag");
  });
  el.addEventListener("drop", function (e) {
    e.preventDefault();
    el.classList.remove("drag");
    var files = e.dataTransfer && e.dataTransfer.files;
    if (files && files.length > 0) onFiles(Array.prototype.slice.call(files));
  });
}

// ---------------------------------------------------------------- toasts

function toast(text, kind, title) {
  kind = kind || "info";
  var box = document.createElement("div");
  box.className = "toast " + kind;
  if (title) {
    var b = document.createElement("b");
    b.textContent = title;
    box.appendChild(b);
  }
  box.appendChild(document.createTextNode(text == null ? "" : String(text)));
  $("toasts").appendChild(box);
  setTimeout(function () { box.remove(); }, kind === "error" ? 9000 : 5000);
  return box;
}

// ---------------------------------------------------------------- screens

function go(name) {
  if (name === "update") { openUpdate(); return; }
  var target = $("scr-" + name);
  if (!target) return;
  qsa("section.screen").forEach(function (s) { show(s, s === target); });
  KX.screen = name;
  var w = Number(target.getAttribute("data-w")), h = Number(target.getAttribute("data-h"));
  if (w && h) rpc("app.resize", { w: w, h: h }).catch(function () { /* a window that keeps its size */ });
  var handler = KX.handlers[name];
  if (handler) handler();
}

// ---------------------------------------------------------------- state of the main screen

function hotline() { return (KX.state && KX.state.hotline) || KX_DEFAULT_HOTLINE; }

// An address without a scheme is a web address.
function websiteURL(site) {
  site = String(site || "").trim();
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(site) ? site : "https://" + site;
}

function loadState() {
  return rpc("app.state").then(function (st) {
    if (st) { KX.state = st; applyState(); }
  }, function () { /* the old state stays */ });
}

function setTodo(count) {
  count = Number(count) || 0;
  ["todo-badge", "ib-todo"].forEach(function (id) {
    var el = $(id);
    if (!el) return;
    el.textContent = String(count);
    show(el, count > 0);
  });
}

function applyState() {
  var st = KX.state;
  if (!st) return;
  var hot = hotline();
  qsa(".hot-num").forEach(function (el) { el.textContent = hot; });
  // The pages are written for Windows; the Linux program names its own facilities instead.
  if (st.platform === "linux") qsa("[data-linux]").forEach(function (el) { el.textContent = el.dataset.linux; });
  $("hotline").textContent = hot;
  var site = $("website");
  site.textContent = st.website || "";
  site.href = st.website ? websiteURL(st.website) : "#";
  $("ver-big").textContent = "V" + String(st.version || "").split(".")[0];
  $("ver-date").textContent = st.buildDate || "";
  setTodo(st.todo || 0);
  var up = st.update || null;
  show("upd-dot", !!up);

  var lines = [];
  if (st.notice) lines.push(esc(st.notice));
  if (up && up.required) {
    lines.push("<b>Cần cập nhật ngay</b> lên phiên bản <b>" + esc(up.version) +
               "</b> (bản sửa lỗi quan trọng). Bấm <b>Cập nhật phiên bản mới</b>.");
  } else if (up) {
    lines.push("Có phiên bản mới <b>" + esc(up.version) + "</b>. Bấm <b>Cập nhật phiên bản mới</b>.");
  }
  KX.certs.forEach(function (c) {
    var renew = " Gọi <b>" + esc(hot) + "</b> để gia hạn.";
    if (c.status === "expired") lines.push("Chứng thư <b>" + esc(c.name) + "</b> đã hết hạn." + renew);
    else if (c.status === "expiring") lines.push("Chứng thư <b>" + esc(c.name) + "</b> còn " + esc(c.daysLeft) + " ngày." + renew);
  });
  var box = $("main-notice");
  box.innerHTML = lines.join("<br>");
  show(box, lines.length > 0);

  if (up && up.required) {
    if (!KX.requiredShown && !dialogOpen()) { KX.requiredShown = true; openUpdate(); }
  } else if (up && up.version && KX.updatePromptedFor !== up.version && !dialogOpen()) {
    KX.updatePromptedFor = up.version;
    promptUpdate(up);
  }
}

// ---------------------------------------------------------------- certificates

function loadCerts(refresh) {
  var p = refresh
    ? call("certs.list", { refresh: true })
    : rpc("certs.list", {}).catch(function (e) {
        if (!(e instanceof KXError && e.code === "KX-101")) showError(e);
        return null;
      });
  return p.then(function (r) {
    if (!r) {
      KX.certs = [];
      fillCertSelects();
      return;
    }
    KX.certs = r.certs || [];
    var known = KX.certs.some(function (c) { return c.thumb === KX.certSel; });
    if (!KX.certSel || !known) KX.certSel = r.selected || "";
    fillCertSelects();
    applyState();
  });
}

function certOptionsHTML(selected, withCurrent) {
  var html = "";
  if (withCurrent) html += '<option value="">(Chữ ký đang chọn ở màn hình ký)</option>';
  else if (KX.certs.length === 0) html += '<option value="">(Chưa thấy chữ ký số - cắm USB Token rồi bấm Làm mới)</option>';
  KX.certs.forEach(function (c) {
    html += '<option value="' + esc(c.thumb) + '"' + (c.thumb === selected ? " selected" : "") + ">" + esc(c.label) + "</option>";
  });
  return html;
}

function fillCertSelects() {
  ["cert-sel", "big-cert"].forEach(function (id) {
    var el = $(id);
    if (el) el.innerHTML = certOptionsHTML(KX.certSel, false);
  });
  renderCertStatus();
}

function renderCertStatus() {
  var el = $("cert-status");
  if (!el) return;
  el.textContent = "";
  var c = KX.certs.filter(function (x) { return x.thumb === KX.certSel; })[0];
  if (!c) return;
  var hot = hotline();
  var line = document.createElement("span");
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
    var n = document.createElement("span");
    n.className = "hint";
    n.textContent = "· đã lưu mã PIN";
    el.appendChild(n);
  } else {
    var a = document.createElement("a");
    a.href = "#";
    a.textContent = "Lưu mã PIN cho chữ ký này";
    a.addEventListener("click", function (e) { e.preventDefault(); openPinDialog(c); });
    el.appendChild(a);
  }
}

function selectCert(thumb) {
  KX.certSel = thumb || "";
  fillCertSelects();
  return rpc("certs.select", { thumb: KX.certSel }).catch(function () { /* remembered next time */ });
}

// ---------------------------------------------------------------- templates

function loadTemplates() {
  return rpc("templates.list").then(function (r) {
    if (!r) return;
    KX.templates = r.templates || [];
    KX.defaultTpl = r["default"] || "";
    fillTemplateSelects();
  }, function () { /* the old lists stay */ });
}

function templateOptionsHTML(selected, inherit) {
  var html = inherit ? '<option value="">(Theo mẫu của file)</option>' : "";
  KX.templates.forEach(function (t) {
    html += '<option value="' + esc(t.id) + '"' + (t.id === selected ? " selected" : "") + ">" + esc(t.name) + "</option>";
  });
  html += '<option value="invisible"' + (selected === "invisible" ? " selected" : "") + ">Ký ẩn (không hiện hình)</option>";
  return html;
}

function fillTemplateSelects() {
  qsa("select.tpl-sel").forEach(function (sel) {
    var inherit = sel.id === "pos-tpl";
    var cur = sel.value;
    if (!cur && !(inherit && sel.options.length)) cur = KX.defaultTpl;
    sel.innerHTML = templateOptionsHTML(cur, inherit);
  });
}

function tplName(id) {
  if (id === "invisible") return "Ký ẩn";
  var t = KX.templates.filter(function (x) { return x.id === id; })[0];
  return t ? t.name : "";
}

function qualityOptions(selected) {
  var html = "";
  for (var q = 100; q >= 10; q -= 10) {
    html += '<option value="' + q + '"' + (Number(selected) === q ? " selected" : "") + ">" + q + "</option>";
  }
  return html;
}

// ---------------------------------------------------------------- PIN dialog

function openPinDialog(cert) {
  kxDialogs.pinCert = cert;
  $("pin-cert").textContent = cert.label || cert.name || "";
  $("pin-input").value = "";
  $("pin-go").disabled = false;
  // The PIN never stays in the page after the dialog.
  onDialogClose("dlg-pin", function () { $("pin-input").value = ""; kxDialogs.pinCert = null; });
  openDialog("dlg-pin");
}

function savePin() {
  var cert = kxDialogs.pinCert, btn = $("pin-go");
  var pin = $("pin-input").value;
  if (!cert || pin === "" || btn.disabled) return;
  withButton(btn, function () { return call("certs.savePin", { thumb: cert.thumb, pin: pin }); }).then(function (r) {
    if (r === null) return;
    closeDialog("dlg-pin");
    toast("Đã lưu mã PIN cho " + (cert.name || cert.label || ""), "done");
    return loadCerts(false).then(function () { tellListeners(KX.certListeners, undefined, "certificate"); });
  });
}

// ---------------------------------------------------------------- updates

function promptUpdate(up) {
  var html = "Có phiên bản mới <b>" + esc(up.version) + "</b>." +
    (up.notes ? "<br>" + escLines(up.notes) : "") +
    "<br><br><b>Cập nhật ngay bây giờ?</b><br>Kestrova sẽ tải bộ cài, kiểm tra mã an toàn rồi tự cài đặt và mở lại.";
  return confirmBox("Có bản cập nhật mới", html, { ok: "Cập nhật ngay", cancel: "Để sau" }).then(function (yes) {
    if (yes) openUpdate();
  });
}

function openUpdate() {
  var body = $("upd-body"), btn = $("upd-go");
  body.textContent = "Đang kiểm tra phiên bản mới...";
  show(btn, false);
  btn.disabled = false;
  openDialog("dlg-update");
  return call("update.check").then(function (r) {
    if (r === null || r === undefined) { body.textContent = "Không kiểm tra được."; return; }
    var html = "Phiên bản đang dùng: <b>" + esc(r.current) + "</b> (" + esc(r.buildDate) + ")";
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
  });
}

function applyUpdate() {
  var body = $("upd-body"), btn = $("upd-go");
  if (btn.disabled) return;
  var line = function (t) { var d = document.createElement("div"); d.textContent = t; body.appendChild(d); };
  line("Đang tải bản cập nhật...");
  withButton(btn, function () { return call("update.apply"); }, true).then(function (r) {
    if (r !== null) line("Đang cài đặt, Kestrova sẽ tự mở lại.");
  });
}

// ---------------------------------------------------------------- job progress

// What the bars of an ended job show besides their width: "stopped" when it was cancelled
// ("KX-111"), "failed" when it ended with an error or with files that failed, else "" (the
// colours of a running or fully signed job).
function jobEndState(job) {
  if (!job || job.running) return "";
  if (job.error && job.error.code === "KX-111") return "stopped";
  return job.error || job.failed > 0 ? "failed" : "";
}

// The words for those states where a bar has no text of its own.
var KX_BAR_STATE_TEXT = { failed: "Có lỗi", stopped: "Đã dừng" };

// Gives the progress bar that holds the element of this id the look of the state.
function setBarState(id, state) {
  var box = $(id).closest(".progress");
  box.classList.toggle("failed", state === "failed");
  box.classList.toggle("stopped", state === "stopped");
}

// ---------------------------------------------------------------- polling

function pollLoop() {
  var once = function () {
    return rpc("app.poll", { since: KX.noticeId }).then(function (r) {
      r = r || {};
      (r.notices || []).forEach(function (n) {
        if (!(n.id > KX.noticeId)) return;
        KX.noticeId = n.id;
        toast(n.text, n.kind, n.title);
      });
      if (typeof r.todo === "number") setTodo(r.todo);
      if (r["goto"]) {
        closeAllDialogs();
        go(r["goto"]);
        if (r["goto"] === "sign" && typeof refreshFiles === "function") refreshFiles();
      }
      KX.lastJob = r.job || null;
      tellListeners(KX.jobListeners, KX.lastJob, "job");
      return KX.lastJob && KX.lastJob.running ? 400 : 3000;
    }).catch(function () { return 5000; });
  };
  var loop = function () {
    return once().then(function (delay) {
      KX.polls++;
      return sleep(delay);
    }).then(loop);
  };
  return loop();
}

// ---------------------------------------------------------------- script errors

(function () {
  function report(message) {
    rpc("app.logError", { where: "js", message: message }).catch(function () { /* nowhere else to report */ });
  }
  window.addEventListener("error", function (e) {
    report((e.message || "Script error") + " @" + (e.filename || "") + ":" + (e.lineno || 0));
  });
  // A rejected promise nobody handled is a script error too.
  window.addEventListener("unhandledrejection", function (e) {
    var r = e.reason;
    var msg = (r && r.message) || String(r);
    var at = /(\w+:\/\/[^\s)]+):(\d+):\d+/.exec((r && r.stack) || "");
    report(msg + " @" + (at ? at[1] + ":" + at[2] : "promise"));
  });
})();

// ---------------------------------------------------------------- wiring of the frame's own elements

(function () {
  document.addEventListener("click", function (e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    var goEl = t.closest("[data-go]");
    if (goEl) {
      e.preventDefault();
      go(goEl.getAttribute("data-go"));
      return;
    }
    var closer = t.closest("[data-close]");
    if (closer) {
      var dlg = closer.closest(".dialog");
      if (dlg) { e.preventDefault(); closeDialog(dlg.id); }
    }
  });

  document.addEventListener("keydown", function (e) {
    if (e.key !== "Escape" || kxDialogs.stack.length === 0) return;
    var top = kxDialogs.stack[kxDialogs.stack.length - 1];
    if (top === "dlg-welcome") return;
    e.preventDefault();
    closeDialog(top);
  });

  // A file dropped outside every drop zone must not make the browser open it.
  window.addEventListener("dragover", function (e) { e.preventDefault(); });
  window.addEventListener("drop", function (e) { e.preventDefault(); });

  $("website").addEventListener("click", function (e) {
    e.preventDefault();
    var site = KX.state && KX.state.website;
    if (site) rpc("app.openUrl", { url: websiteURL(site) }).catch(function () { /* nothing to open */ });
  });

  $("err-copy").addEventListener("click", function () {
    var err = kxDialogs.lastError;
    if (!err) return;
    copyText(errorText(err)).then(function () { toast("Đã sao chép nội dung lỗi", "done"); });
  });

  var promptOk = function () { answerDialog("dlg-prompt", "prompt", $("prompt-input").value); };
  $("prompt-ok").addEventListener("click", promptOk);
  $("prompt-input").addEventListener("keydown", function (e) { if (e.key === "Enter") { e.preventDefault(); promptOk(); } });
  $("confirm-ok").addEventListener("click", function () { answerDialog("dlg-confirm", "confirm", true); });

  $("pin-go").addEventListener("click", savePin);
  $("pin-input").addEventListener("keydown", function (e) { if (e.key === "Enter") { e.preventDefault(); savePin(); } });
  $("upd-go").addEventListener("click", applyUpdate);
})();
