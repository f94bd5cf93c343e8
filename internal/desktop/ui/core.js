// The frame every screen relies on: the one object the page exports, the token, the event bus
// the screens talk through, calls to the program, dialogs, prompts, toasts, screen switching,
// the poll loop and the reporting of script errors.

// The hotline shown before the first state arrives; the program's built-in default.
const KX_DEFAULT_HOTLINE = "1900 0000";

// The page's shared state, and the one global: the tests and the modules read it. Each part has
// one owner, which alone writes it (tests/web/imports.test.mjs checks this): the frame's own
// parts are here; the shared records belong to their models, which put them here:
//   state, updating      the program's state and an update being installed (state.js)
//   certs, certSel       the certificates and the one selected to sign with (certs.js)
//   templates, defaultTpl  the signature templates and the default one's id (templates.js)
//   settings             the settings record (settings.js)
//   files                the signing list (files.js)
// each screen's own record (sign, pos, big, cfg, ib) to its screen, and "started" (the start:
// state, lists, first screen, poll, is over) to boot.js.
export const KX = {
  token: null,
  screen: "main",
  noticeId: 0,
  lastJob: null,
  polls: 0,  // polls answered or failed so far
  lost: false,  // the program has stopped (see programLost)
  lostShown: false,  // and the page has said so
  // Counts the page's own logins and logouts, at their start and at their answer: a call made
  // before one of them that answers "not logged in" met the session the page ended on purpose.
  session: 0,
};
window.KX = KX;

// ---------------------------------------------------------------- events between the screens

// "show:<screen>" when a screen is shown (also when the program sent the page to it), and
// "show:update" for the update dialog; "job" with each polled job (or null), "todo" with each
// polled to-do count, "certs" after a saved PIN reloaded the certificates, "started" once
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

// The state's hotline, or before the first state the program's built-in one.
export const hotline = () => (KX.state && KX.state.hotline) || KX_DEFAULT_HOTLINE;

export const $ = (id) => document.getElementById(id);
export const qsa = (sel, root) => [...(root || document).querySelectorAll(sel)];
// A deep copy of a JSON value (null and undefined stay as they are).
export const clone = (v) => (v === undefined || v === null ? v : JSON.parse(JSON.stringify(v)));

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

export const dialogOpen = () => kxDialogs.stack.length > 0;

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
  if (name === "update") { bus.emit("show:update"); return; }
  const target = $("scr-" + name);
  if (!target) return;
  qsa("section.screen").forEach((s) => show(s, s === target));
  KX.screen = name;
  const w = Number(target.getAttribute("data-w")), h = Number(target.getAttribute("data-h"));
  if (w && h) rpc("app.resize", { w, h }).catch(() => { /* a window that keeps its size */ });
  if (!(opts && opts.fresh)) bus.emit("show:" + name);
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
    if (typeof r.todo === "number") bus.emit("todo", r.todo);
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

// What the tests reach of the frame.
Object.assign(KX, { go, call, openDialog, closeDialog, askText, confirmBox, showError, toast, rpc, KXError,
                    dialogs: kxDialogs });
