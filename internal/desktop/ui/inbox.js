// The workflow screen (login, four lists of requests, the detail of one request with its actions)
// and the send dialog that puts files of the signing list into the workflow.
import {
  KX, KXError, $, qsa, clone, esc, escLines, show, bus, rpc, call, withButton, pickVia, toast, showError, askText,
  confirmBox, openDialog, closeDialog, go, sessionEnded,
} from "./core.js";
import { loadState, setTodo } from "./state.js";
import { certOptionsHTML } from "./certs.js";
import { checkedIds, refreshFiles, rowById } from "./files.js";
import { doLogin, user } from "./account.js";
import { openFileView, openPos } from "./fileview.js";

const ib = { box: "todo", items: [], sel: null, jobId: null, boxes: {} };
KX.ib = ib;
let sending = { ids: [], approvers: [], signers: [], people: [], boxes: {} };  // the send dialog's choices

// The request being signed from here: its id and the job that started it, so that a job of
// someone else (an automatic signing right after) also tells that this one has ended.
let signing = null;

const STEP_LABELS = {
  waiting: "Chưa tới lượt", pending: "Đang chờ", agreed: "Đã đồng ý trên điện thoại - chờ ký",
  done: "Đã xong", rejected: "Từ chối",
};
const STEP_CLASS = { done: "ok", pending: "warn", agreed: "warn", rejected: "bad" };
const EMPTY_LISTS = {
  todo: "Không có tài liệu nào chờ bạn duyệt/ký.",
  received: "Chưa nhận tài liệu nào.",
  sent: "Bạn chưa gửi tài liệu nào. Bấm “Gửi file đi (trình ký)” để bắt đầu.",
  done: "Chưa có tài liệu nào hoàn tất.",
};

const two = (n) => (n < 10 ? "0" : "") + n;

// "15:04 02/01/2006" in local time; nothing when absent.
function fmtTime(s) {
  if (!s) return "";
  const d = new Date(s);
  if (isNaN(d.getTime()) || d.getFullYear() <= 1) return "";
  return two(d.getHours()) + ":" + two(d.getMinutes()) + " " + two(d.getDate()) + "/" + two(d.getMonth() + 1) + "/" + d.getFullYear();
}

function localError(code, message, step) {
  showError(new KXError({ code, message, fix: [step] }));
}

// The server ended the session (the program has ended it too): the login comes at once, under
// the error that says why, not when the user next comes back to the screen.
function sessionExpired() {
  ib.sel = null;
  ib.req = null;
  show("ib-login", true);
  show("ib-main", false);
  loadState();
}

// A workflow call of this screen: call() and, when it answers that the session expired, the
// login.
async function wfCall(name, params) {
  const session = KX.session;
  try {
    return await rpc(name, params);
  } catch (e) {
    if (sessionEnded(e, session, name)) return null;
    showError(e);
    if (e && e.code === "KX-304") sessionExpired();
    return null;
  }
}

// ------------------------------------------------------------ login

async function screenLogin() {
  const btn = $("ib-login-go");
  if (btn.disabled) return;
  const ok = await withButton(btn, () => doLogin($("ib-user").value.trim(), $("ib-pass").value));
  if (!ok) return;
  $("ib-pass").value = "";
  // Another user may have been logged in before: start from his own to-do list.
  ib.box = "todo";
  ib.sel = null;
  showInbox();
}

// ------------------------------------------------------------ screen and lists

async function showInbox() {
  await loadState();
  const u = user();
  show("ib-login", !u);
  show("ib-main", !!u);
  if (!u) return;
  $("ib-who").textContent = [u.name, u.tenantName].filter(Boolean).join(" · ");
  markTabs();
  return loadList();
}

function markTabs() {
  qsa(".ib-tab").forEach((b) => b.classList.toggle("active", b.getAttribute("data-box") === ib.box));
}

async function loadList() {
  const box = ib.box, who = user() && user().id, session = KX.session;
  const r = await rpc("wf.list", { box }).catch((e) => {
    // A list asked for just before a logout (or a change of user) answers "not logged in", or is
    // cancelled with its session, after it: that session is gone on purpose, so no error dialog
    // is put over the screen.
    const now = user();
    if (sessionEnded(e, session, "wf.list") || (e && e.code === "KX-304" && (!now || now.id !== who))) {
      if (!now) { show("ib-login", true); show("ib-main", false); }
    } else {
      showError(e);
      if (e && e.code === "KX-304") sessionExpired();
    }
    return null;
  });
  // A list of a session the page has left since (a logout or a login on its way) is not drawn:
  // it would ask for its selected request under the next session, which is not logged in yet.
  if (!r || box !== ib.box || session !== KX.session) return;
  if (typeof r.todo === "number") setTodo(r.todo);
  ib.items = r.items || [];
  renderList();
  if (ib.sel) return drawRequest(ib.sel);
  $("ib-detail").innerHTML = '<div class="muted ib-none">Chọn một yêu cầu để xem</div>';
}

// The people of a request's steps, once each, in step order.
function recipients(req) {
  const seen = new Set(), names = [];
  for (const s of req.steps || []) {
    const key = s.userId || s.userName;
    if (seen.has(key)) continue;
    seen.add(key);
    names.push(s.userName);
  }
  return names;
}

function renderList() {
  const u = user() || {}, items = ib.items;
  if (items.length === 0) {
    $("ib-list").innerHTML = '<div class="muted ib-none">' + esc(EMPTY_LISTS[ib.box]) + "</div>";
    return;
  }
  $("ib-list").innerHTML = items.map((r) => {
    const own = r.creatorId === u.id;
    const who = own ? "Gửi cho " + recipients(r).join(", ") : "Từ " + (r.creatorName || "");
    return '<div class="ib-item' + (r.id === ib.sel ? " sel" : "") + '" data-id="' + esc(r.id) + '">' +
      '<div class="ib-l1">' + (own ? "📤 " : "📥 ") + esc(r.title) + "</div>" +
      '<div class="ib-l2 muted">' + esc(who + " · " + fmtTime(r.createdAt) + " · " + (r.files || []).length + " file") + "</div>" +
      '<div class="ib-l3">' + esc(r.statusText) + (r.receivedDir ? ' · <span class="ok">✓ Đã nhận file về máy</span>' : "") + "</div></div>";
  }).join("");
}

// ------------------------------------------------------------ the detail of one request

function currentStep(req) {
  if (req.status !== "pending") return null;
  return (req.steps || [])[req.current] || null;
}

async function drawRequest(id) {
  ib.sel = id;
  qsa(".ib-item").forEach((el) => el.classList.toggle("sel", el.getAttribute("data-id") === id));
  const req = await wfCall("wf.get", { id });
  if (!req || ib.sel !== id) return;
  ib.req = req;
  ib.boxes = {};
  renderDetail(req);
}

function posButtonText(fileId) {
  const n = (ib.boxes[fileId] || []).length;
  return n > 0 ? "Đã đặt " + n + " vị trí ✓" : "Chọn vị trí ký";
}

function renderDetail(req) {
  const u = user() || {};
  const cur = currentStep(req);
  const mine = !!cur && cur.userId === u.id;
  const signStep = mine && cur.kind === "sign", approveStep = mine && cur.kind === "approve";
  const h = [];

  h.push('<h3 class="ib-title">' + esc(req.title) + "</h3>");
  h.push('<div class="muted">Người gửi: ' + esc(req.creatorName) + (req.creatorId === u.id ? " (tôi)" : "") + " · " +
    esc(fmtTime(req.createdAt)) + (req.deadline ? " · Hạn: " + esc(fmtTime(req.deadline)) : "") + "</div>");
  if (req.receivedDir) h.push('<div class="ok">✓ File đã ký đã tự gửi về máy: ' + esc(req.receivedDir) + "</div>");
  h.push('<div class="ib-status"><b>' + esc(req.statusText) + "</b></div>");
  if (req.note) h.push('<div class="ib-note">' + escLines(req.note) + "</div>");

  h.push("<h4>Tài liệu</h4>");
  for (const f of req.files || []) {
    h.push('<div class="ib-file">📄 ' + esc(f.name) + ' <span class="muted">' + esc((f.pages || 0) + " trang · " + (f.signatures || 0) + " chữ ký") +
      '</span> <button data-act="view" data-file="' + esc(f.id) + '"><span class="ico ico-eye"></span>Xem</button>' +
      (signStep ? ' <button data-act="pos" data-file="' + esc(f.id) + '">' + esc(posButtonText(f.id)) + "</button>" : "") + "</div>");
  }

  h.push("<h4>Các bước</h4><ol class=\"ib-steps\">");
  for (const s of req.steps || []) {
    const label = STEP_LABELS[s.status] || s.status || "";
    h.push('<li class="' + (STEP_CLASS[s.status] || "muted") + '">' + (s.kind === "sign" ? "Ký số" : "Phê duyệt") + ": <b>" +
      esc(s.userName) + "</b>" + (s.userTitle ? " (" + esc(s.userTitle) + ")" : "") + " — " + esc(label) +
      (s.at ? " · " + esc(fmtTime(s.at)) : "") +
      (s.signerCN ? "<br>Ký bằng: " + esc(s.signerCN) + (s.auto ? " (tự động)" : "") : "") +
      (s.comment ? "<br><i>“" + esc(s.comment) + "”</i>" : "") + "</li>");
  }
  h.push("</ol>");

  const acts = [];
  if (approveStep) {
    acts.push('<button data-act="approve" class="primary"><span class="ico ico-check"></span>Phê duyệt</button>');
    acts.push('<button data-act="reject" class="danger"><span class="ico ico-cross"></span>Từ chối</button>');
  }
  if (signStep) {
    const busy = !!signing && signing.req === req.id;
    acts.push('<select id="ib-cert">' + certOptionsHTML(KX.certSel, false) + "</select>");
    acts.push('<button id="ib-sign" data-act="sign" class="primary"' + (busy ? " disabled" : "") + '><span class="ico ico-pen"></span>' +
      (busy ? "Đang ký..." : "Ký số") + "</button>");
    acts.push('<button data-act="reject" class="danger"><span class="ico ico-cross"></span>Từ chối</button>');
  }
  if (req.receivedDir) acts.push('<button data-act="openReceived"><span class="ico ico-folder"></span>Mở thư mục file đã nhận về</button>');
  if (req.status === "completed") {
    acts.push('<button data-act="save"' + (req.receivedDir ? "" : ' class="primary"') + ">Lưu file đã ký về máy</button>");
  } else {
    acts.push('<button data-act="save">Lưu bản hiện tại về máy</button>');
  }
  if (req.status === "pending" && req.creatorId === u.id) acts.push('<button data-act="cancel" class="danger">Hủy yêu cầu</button>');
  h.push('<div class="ib-acts">' + acts.join(" ") + "</div>");
  h.push('<div id="ib-warn" class="ib-warn hidden"></div>');

  if (req.history && req.history.length) {
    h.push("<details class=\"ib-history\"><summary>Lịch sử</summary>");
    for (const e of req.history) {
      h.push("<div>" + esc(fmtTime(e.at)) + " · " + esc(e.userName) + ": " + esc(e.action) +
        (e.comment ? " — “" + esc(e.comment) + "”" : "") + "</div>");
    }
    h.push("</details>");
  }
  $("ib-detail").innerHTML = h.join("");
}

// The file view dialog for a request's file. The file is no row of the signing list, so the
// dialog's two row buttons only say how to get at the file.
function viewFile(req, fileId) {
  return openFileView({
    name: "",
    preview: async () => {
      const r = await wfCall("wf.preview", { id: req.id, file: fileId });
      return r && { url: r.url, title: r.name || "" };
    },
    verify: () => { toast("Lưu file về máy rồi dùng Kiểm tra chữ ký", "warn"); },
    openOther: () => { toast("Hãy bấm Lưu file về máy để mở bằng phần mềm khác", "warn"); },
  });
}

async function placeBoxes(req, fileId, btn) {
  const r = await wfCall("wf.preview", { id: req.id, file: fileId });
  if (!r) return;
  const cur = currentStep(req);
  const mineHere = ib.boxes[fileId];
  const sender = cur && cur.boxes && cur.boxes[fileId];
  openPos({
    url: r.url, name: r.name, kind: "custom", template: "",
    boxes: clone(mineHere || sender || []),
    onOk: (boxes) => {
      ib.boxes[fileId] = boxes;
      if (document.body.contains(btn)) btn.textContent = posButtonText(fileId);
    },
  });
}

async function startSign(req, btn) {
  const cert = $("ib-cert") ? $("ib-cert").value : "";
  if (!cert) {
    localError("KX-101", "Chưa chọn chữ ký số.", "Cắm USB Token rồi bấm Làm mới ở màn hình Ký số văn bản.");
    return;
  }
  const before = KX.lastJob ? KX.lastJob.id : null;
  btn.disabled = true;
  const job = await wfCall("wf.sign", { id: req.id, cert, boxes: ib.boxes });
  if (!job) { btn.disabled = false; return; }
  ib.jobId = job.id;
  signing = { req: req.id, job, before };
  if (document.body.contains(btn)) btn.textContent = "Đang ký...";
}

// Whether a polled job says that the signing started here is over: its own record once it
// stops running, or any newer job (only one job runs at a time, and an automatic signing can
// follow ours before a poll ever sees ours end).
function signingEnded(job) {
  if (!signing) return false;
  if (!job || job.id === signing.before) return false;  // an answer from before our start
  if (job.id === signing.job.id) return !job.running;
  return Date.parse(job.started || "") >= Date.parse(signing.job.started || "");
}

function onJob(job) {
  if (!signing || !signingEnded(job)) return;
  const own = job && job.id === signing.job.id;
  signing = null;
  ib.jobId = null;
  const btn = $("ib-sign");
  if (btn) { btn.disabled = false; btn.textContent = "Ký số"; }
  if (own) {
    const warn = $("ib-warn");
    if (warn && job.warnings && job.warnings.length) {
      warn.innerHTML = job.warnings.map((w) => "⚠ " + esc(w)).join("<br>");
      show(warn, true);
    }
    if (job.error) {
      showError(new KXError(job.error));
      if (job.error.code === "KX-304") {
        sessionExpired();
        return;
      }
    } else {
      toast("Đã ký và gửi lên hệ thống. Bản đã ký cũng được lưu trong thư mục lưu trữ.", "done", "Ký số hoàn tất");
    }
  }
  loadList();
}

async function detailClick(ev) {
  const el = ev.target.closest("button[data-act]"), req = ib.req;
  if (!el || !req || el.disabled) return;
  const act = el.getAttribute("data-act"), file = el.getAttribute("data-file");
  if (act === "view") viewFile(req, file);
  else if (act === "pos") placeBoxes(req, file, el);
  else if (act === "sign") startSign(req, el);
  else if (act === "approve") {
    if (!(await confirmBox("Phê duyệt tài liệu", "Xác nhận phê duyệt <b>" + esc(req.title) + "</b>?"))) return;
    const r = await wfCall("wf.approve", { id: req.id });
    if (r === null) return;
    toast("Đã phê duyệt", "done");
    await loadList();
  } else if (act === "reject") {
    const text = await askText("Từ chối", "Lý do từ chối (người gửi sẽ nhận được)", "");
    if (text === undefined || text === null) return;
    const r = await wfCall("wf.reject", { id: req.id, comment: text });
    if (r === null) return;
    toast("Đã từ chối", "done");
    await loadList();
  } else if (act === "cancel") {
    if (!(await confirmBox("Hủy yêu cầu", "Hủy yêu cầu <b>" + esc(req.title) + "</b>?"))) return;
    const r = await wfCall("wf.cancel", { id: req.id });
    if (r !== null) await loadList();
  } else if (act === "openReceived") {
    wfCall("wf.openReceived", { id: req.id });
  } else if (act === "save") {
    const r = await withButton(el, () => wfCall("wf.save", { id: req.id }));
    if (r) toast("Đã lưu " + (r.saved || []).length + " file vào thư mục lưu trữ", "done");
  }
}

// ------------------------------------------------------------ the send dialog

function rowName(id) {
  const row = rowById(id);
  return row ? row.name : id;
}

async function openSend(ids) {
  if (!user()) {
    toast("Hãy đăng nhập ở mục Trình ký & phê duyệt trước khi gửi file đi", "warn");
    go("inbox");
    return;
  }
  if (!ids) ids = checkedIds();
  if (!ids.length) {
    localError("KX-211", "Chưa chọn file cần gửi.", "Tích chọn các file cần gửi trong bảng.");
    return;
  }
  const people = await wfCall("wf.colleagues");
  if (people === null) return;
  sending = { ids: ids.slice(), approvers: [], signers: [], people: people || [], boxes: {} };
  const names = ids.map(rowName);
  $("snd-files").textContent = "File gửi (" + ids.length + "): " + names.join(", ");
  $("snd-title").value = ids.length === 1 ? names[0].replace(/\.[^.]*$/, "") : "";
  $("snd-note").value = "";
  $("snd-deadline").value = "";
  $("snd-go").disabled = false;
  renderSendBoxes();
  renderPeople();
  openDialog("dlg-send");
}

function renderSendBoxes() {
  $("snd-boxes").innerHTML = sending.ids.map((id) => {
    const n = sending.boxes[id] ? sending.boxes[id].length : 0;
    return '<div class="snd-file">📄 ' + esc(rowName(id)) + ' <button data-row="' + esc(id) + '">' +
      (n > 0 ? "Đã đặt " + n + " vị trí ✓" : "Đặt vị trí ký") + "</button></div>";
  }).join("");
}

function renderPeople() {
  const people = sending.people;
  const alone = !people.some((p) => !p.self);
  for (const list of ["approvers", "signers"]) {
    const order = sending[list];
    let html = alone ? '<div class="snd-hint">Quản trị đơn vị chưa phân luồng cho bạn gửi nhờ ký cho ai. ' +
      "Liên hệ quản trị đơn vị để được thêm người nhận.</div>" : "";
    html += people.map((p) => {
      const at = order.indexOf(p.id);
      return '<label class="snd-person"><input type="checkbox" data-list="' + list + '" data-id="' + esc(p.id) + '"' +
        (at >= 0 ? " checked" : "") + "> " + esc(p.name) + (p.self ? " (tôi)" : "") +
        (p.title ? ' <span class="muted">' + esc(p.title) + "</span>" : "") +
        '<span class="snd-ord">' + (at >= 0 ? at + 1 : "") + "</span></label>";
    }).join("");
    $("snd-" + list).innerHTML = html;
  }
}

function personTicked(ev) {
  const box = ev.target;
  if (!box.matches || !box.matches("input[data-list]")) return;
  const order = sending[box.getAttribute("data-list")], id = box.getAttribute("data-id");
  const at = order.indexOf(id);
  if (box.checked && at < 0) order.push(id);
  if (!box.checked && at >= 0) order.splice(at, 1);
  renderPeople();
}

// The certificates that the administrator assigned to the first signer ticked.
function firstSignerCerts() {
  const first = sending.signers[0];
  const p = sending.people.find((x) => x.id === first);
  return ((p && p.certs) || []).map((c) => ({ serial: c.serial, name: c.name }));
}

async function sendBoxes(ev) {
  const btn = ev.target.closest("button[data-row]");
  if (!btn) return;
  const id = btn.getAttribute("data-row");
  const r = await call("files.preview", { id, which: "source" });
  if (!r) return;
  const row = rowById(id);
  openPos({
    url: r.url, name: rowName(id), kind: "custom", template: (row && row.template) || "",
    boxes: clone(sending.boxes[id] || []), certOptions: firstSignerCerts(),
    onOk: (boxes) => { sending.boxes[id] = boxes; renderSendBoxes(); },
  });
}

async function send(btn) {
  const s = sending, boxes = {};
  for (const id of s.ids) if (s.boxes[id]) boxes[id] = s.boxes[id];
  const p = {
    title: $("snd-title").value.trim(), note: $("snd-note").value, deadline: $("snd-deadline").value,
    rows: s.ids, approvers: s.approvers, signers: s.signers, boxes,
  };
  const r = await withButton(btn, () => wfCall("wf.send", p));
  if (!r) return;
  closeDialog("dlg-send");
  toast("Đã gửi “" + (r.title || p.title) + "”. Người nhận thấy ngay trên Kestrova và được báo qua Zalo/email; ký xong file sẽ tự gửi về máy bạn.",
    "done", "Trình ký");
  if (KX.screen === "inbox") {
    ib.box = "sent";
    ib.sel = null;
    markTabs();
    loadList();
  }
}

// "Gửi file đi (trình ký)" of this screen: the picked files join the signing list, and the
// dialog opens for exactly the rows this pick added.
function pickAndSend(btn) {
  return withButton(btn, async () => {
    const before = await call("files.list");
    if (!before) return null;
    const had = new Set((before.rows || []).map((r) => r.id));
    const r = await pickVia("files.pick", "Đường dẫn file cần gửi (nhiều file cách nhau bởi dấu ;)", "files.add", "paths");
    if (!r || !r.view) return;
    if (r.errors && r.errors.length) showError(new KXError(r.errors[0]));
    refreshFiles(r.view);
    const added = (r.view.rows || []).filter((row) => !had.has(row.id)).map((row) => row.id);
    if (added.length) return openSend(added);
  });
}

// ------------------------------------------------------------ wiring

bus.on("show:inbox", showInbox);
bus.on("job", onJob);
// The program stopped while a request was being signed here: its button is free again.
bus.on("lost", () => {
  if (!signing) return;
  signing = null;
  ib.jobId = null;
  const btn = $("ib-sign");
  if (btn) { btn.disabled = false; btn.textContent = "Ký số"; }
});

$("ib-login-go").addEventListener("click", screenLogin);
$("ib-pass").addEventListener("keydown", (ev) => { if (ev.key === "Enter") screenLogin(); });
$("ib-send").addEventListener("click", (ev) => pickAndSend(ev.currentTarget));
$("ib-refresh").addEventListener("click", () => loadList());
qsa(".ib-tab").forEach((b) => {
  b.addEventListener("click", () => {
    ib.box = b.getAttribute("data-box");
    ib.sel = null;
    markTabs();
    $("ib-detail").innerHTML = "";
    loadList();
  });
});
$("ib-list").addEventListener("click", (ev) => {
  const item = ev.target.closest(".ib-item");
  if (item) drawRequest(item.getAttribute("data-id"));
});
$("ib-detail").addEventListener("click", detailClick);
$("snd-boxes").addEventListener("click", sendBoxes);
$("snd-approvers").addEventListener("change", personTicked);
$("snd-signers").addEventListener("change", personTicked);
$("snd-go").addEventListener("click", (ev) => send(ev.currentTarget));
bus.on("send", () => openSend());

KX.openSend = openSend;
