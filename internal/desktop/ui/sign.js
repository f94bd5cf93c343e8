// The signing screen (file list, certificates, options, batch progress). The list lives in the
// program; the screen draws the last view files.js received.
import {
  KX, KXError, $, qsa, esc, show, bus, call, withButton, uploadFile, pickVia, setupDrop, toast, showError, confirmBox,
} from "./core.js";
import { files, rowById, checkedIds, refreshFiles } from "./files.js";
import { loadSettingsToSign, pickOutput, useSettings, qualityOptions } from "./settings.js";
import { loadCerts, fillCertSelects, selectCert, certByThumb } from "./certs.js";
import { templateOptionsHTML } from "./templates.js";
import { jobEndState, setBarState, KX_BAR_STATE_TEXT } from "./progress.js";
import { openFileView, openPosForRow } from "./fileview.js";

// The screen's own record: the row the user selected and the batch started here.
const sign = { sel: null, jobId: null };
KX.sign = sign;
const extraCerts = new Set();  // the further certificates ticked to sign with
let jobTotal = 1;     // the total of the batch started here, for a job that ends unseen

// The row that the view and positioning buttons act on.
function actingRow() {
  const rows = files.rows;
  return rowById(sign.sel) || rows.find((r) => r.checked) || rows[0] || null;
}

function showSettings(s) {
  $("sign-out").value = s.outputDir || "";
  $("sign-compress").checked = !!s.compress;
  $("sign-autoconv").checked = !!s.autoConvert;
  $("sign-quality").innerHTML = qualityOptions(s.compressQuality);
}

const STATE_CLASS = { done: "st-done", error: "st-error", signing: "st-signing", converting: "st-converting" };

function drawFiles() {
  const rows = files.rows;
  const tplOf = (r) => r.template || KX.defaultTpl;
  // Every text wraps within its column, and shows whole on hover too.
  $("sign-rows").innerHTML = rows.map((r) => {
    const out = r.outputName ? '<div class="muted">→ ' + esc(r.outputName) + "</div>" : "";
    const tip = r.output ? "Đã lưu: " + r.output : r.path;
    const stCls = STATE_CLASS[r.state] || "";
    const warn = r.warning ? " ⚠" : "";
    const stTip = r.stateText + (r.warning ? "\n⚠ " + r.warning : "");
    return '<tr data-id="' + esc(r.id) + '"' + (r.id === sign.sel ? ' class="sel"' : "") + ">" +
      '<td class="c-chk"><input type="checkbox" class="f-chk"' + (r.checked ? " checked" : "") + "></td>" +
      '<td class="c-tpl"><select class="f-tpl" title="' + esc(r.templateName) + '">' + templateOptionsHTML(tplOf(r), false) +
      "</select></td>" +
      '<td class="c-chk"><input type="checkbox" class="f-all"' + (r.allPages ? " checked" : "") + "></td>" +
      '<td class="c-name" title="' + esc(tip) + '">' + esc(r.name) + out + "</td>" +
      '<td class="c-box" title="' + esc(r.boxText) + '">' + esc(r.boxText) + "</td>" +
      '<td class="c-size" title="' + esc(r.sizeText) + '">' + esc(r.sizeText) + "</td>" +
      '<td class="c-cond' + (r.problem ? " bad" : "") + '" title="' + esc(r.condition) + '">' + esc(r.condition) + "</td>" +
      '<td class="c-state" title="' + esc(stTip) + '"><span class="f-state ' + stCls + '">' + esc(r.stateText) + warn +
      "</span></td></tr>";
  }).join("");
  show("sign-empty", rows.length === 0);
  $("sign-chk-all").checked = rows.length > 0 && rows.every((r) => r.checked);
  $("sign-all-pages").checked = rows.length > 0 && rows.every((r) => r.allPages);
  $("sign-total").textContent = files.totalSize || "0 KB";
}

async function updateRows(ids, fields) {
  const view = await call("files.update", { ids, ...fields });
  if (view) refreshFiles(view);
}

function onTableChange(ev) {
  const tr = ev.target.closest("tr[data-id]");
  if (!tr) return;
  const id = tr.dataset.id;
  if (ev.target.classList.contains("f-chk")) updateRows([id], { checked: ev.target.checked });
  else if (ev.target.classList.contains("f-all")) updateRows([id], { allPages: ev.target.checked });
  else if (ev.target.classList.contains("f-tpl")) updateRows([id], { template: ev.target.value });
}

async function onTableClick(ev) {
  const tr = ev.target.closest("tr[data-id]");
  if (!tr) return;
  sign.sel = tr.dataset.id;
  qsa("#sign-rows tr").forEach((x) => x.classList.toggle("sel", x === tr));
  if (!ev.target.closest(".f-state")) return;
  const r = rowById(tr.dataset.id);
  if (!r) return;
  if (r.state === "error" && r.error) {
    showError(new KXError(r.error));
  } else if (r.state === "done") {
    const html = "Đã lưu tại:<br><b>" + esc(r.output) + "</b>" + (r.warning ? '<br><span class="warn">' + esc(r.warning) + "</span>" : "") +
      "<br><br>Mở thư mục chứa file?";
    if (await confirmBox("File đã ký", html)) await call("files.reveal", { id: r.id });
  }
}

function onTableDblClick(ev) {
  const tr = ev.target.closest("tr[data-id]");
  if (!tr || ev.target.closest("input,select")) return;
  const r = rowById(tr.dataset.id);
  if (r) openView(r);
}

async function addFiles() {
  const r = await pickVia("files.pick", "Đường dẫn file cần ký (nhiều file cách nhau bởi dấu ;)", "files.add", "paths");
  if (!r) return;
  if (r.errors && r.errors.length) showError(new KXError(r.errors[0]));
  if (r.view) refreshFiles(r.view);
}

async function dropFiles(dropped) {
  let last = null;
  for (const f of dropped) {
    try {
      const r = await uploadFile(f, "file");
      if (r && r.errors && r.errors.length) showError(new KXError(r.errors[0]));
      if (r && r.view) last = r.view;
    } catch (e) {
      showError(e);
    }
  }
  if (last) refreshFiles(last);
}

async function removeFiles() {
  let ids = checkedIds();
  if (!ids.length && rowById(sign.sel)) ids = [sign.sel];
  if (!ids.length) return toast("Chưa chọn file để xóa", "warn");
  const ok = await confirmBox("Xóa file khỏi danh sách",
    "Xóa " + ids.length + " file khỏi danh sách ký?<br><span class=\"muted\">File gốc trên máy không bị xóa.</span>");
  if (!ok) return;
  const view = await call("files.remove", { ids });
  if (view) refreshFiles(view);
}

function openPosButton() {
  const r = actingRow();
  if (!r) return toast("Hãy Thêm file trước khi chọn tọa độ ký", "warn");
  openPosForRow(r);
}

function viewButton() {
  const r = actingRow();
  if (!r) return toast("Chưa có file để xem", "warn");
  openView(r);
}

// The file view dialog for a row: the signed output when there is one.
function openView(row) {
  const which = row.output ? "output" : "source";
  return openFileView({
    name: row.name + (which === "output" ? " (bản đã ký)" : ""),
    preview: async () => { const pv = await call("files.preview", { id: row.id, which }); return pv && { url: pv.url }; },
    verify: async () => { const r = await call("verify.row", { id: row.id }); return r && r.report; },
    openOther: () => call("files.openExternal", { id: row.id }),
  });
}

// ---- certificates ----
function signCerts() {
  const out = [];
  if (KX.certSel) out.push(KX.certSel);
  for (const c of KX.certs) {
    if (extraCerts.has(c.thumb) && !out.includes(c.thumb)) out.push(c.thumb);
  }
  return out;
}

function updateSignLabel() {
  const n = signCerts().length;
  $("sign-go").textContent = n > 1 ? "Ký " + n + " chữ ký số" : "Ký";
}

function drawExtra() {
  const others = KX.certs.filter((c) => c.thumb !== KX.certSel);
  const panel = $("sign-extra");
  if (!others.length) {
    panel.innerHTML = '<div class="muted">Chỉ có một chữ ký số. Cắm thêm USB Token rồi bấm Làm mới.</div>';
    return;
  }
  panel.innerHTML = "<div>Ký thêm chữ ký số (đánh dấu để ký nhiều chữ ký cùng lúc trên cùng tài liệu):</div>" +
    others.map((c) => '<label class="extra-cert"><input type="checkbox" data-thumb="' + esc(c.thumb) + '"' +
      (extraCerts.has(c.thumb) ? " checked" : "") + "> " + esc(c.label) + "</label>").join("");
}

function certDetail() {
  const c = certByThumb(KX.certSel);
  if (!c) {
    return showError(new KXError({ code: "KX-101", message: "Không tìm thấy chữ ký số nào trên máy tính.",
      fix: ["Cắm USB Token vào máy tính.", "Bấm Làm mới."] }));
  }
  const row = (k, v) => (v ? "<tr><th>" + esc(k) + "</th><td>" + esc(v) + "</td></tr>" : "");
  const html = '<table class="kv">' + row("Tên", c.name) + row("Tổ chức", c.org) + row("Mã số thuế", c.taxCode) +
    row("Giấy tờ", c.personalId) + row("Nhà cung cấp", c.issuer) + row("Số serial", c.serial) +
    row("Hiệu lực", c.notBefore + " → " + c.notAfter + " (" + c.statusText + ")") +
    row("Khóa", c.keyAlg + (c.provider ? " · " + c.provider : "")) +
    "</table><p>" + (KX.state && KX.state.platform === "linux" ? "Bấm Đồng ý để xem đầy đủ thông tin chứng thư."
      : "Bấm Đồng ý để mở hộp thoại chứng thư của Windows.") + "</p>";
  confirmBox("Thông tin chứng thư số", html).then((ok) => { if (ok) call("certs.view", { thumb: c.thumb }); });
}

// ---- signing ----
async function startSign() {
  const rows = checkedIds();
  if (!rows.length) {
    return showError(new KXError({ code: "KX-211", message: "Chưa chọn file nào để ký.",
      fix: ["Bấm Thêm file để thêm file cần ký.", "Tích chọn ô Chọn file cần ký ở các dòng cần ký."] }));
  }
  const certs = signCerts();
  if (!certs.length) {
    return showError(new KXError({ code: "KX-101", message: "Chưa chọn chữ ký số.",
      fix: ["Cắm USB Token vào máy tính.", "Bấm Làm mới cạnh ô Chọn chữ ký số ký rồi chọn chữ ký."] }));
  }
  // The button stays off while the job runs; the job listener gives it back.
  const job = await withButton($("sign-go"), () => call("sign.start", { rows, cert: certs[0], certs }), true);
  if (!job) return;
  sign.jobId = job.id;
  jobTotal = job.total || 1;
  show("sign-warn", false);
  drawProgress(job);
}

function drawProgress(job) {
  const total = job.total || 1;
  const cur = job.running ? job.progress || 0 : 1;
  const pct = Math.min(1, (job.done + (job.running ? cur : 0)) / total) * 100;
  const state = jobEndState(job);
  setBarState("sign-bar1", state);
  setBarState("sign-bar2", state);
  $("sign-bar1").style.width = pct.toFixed(1) + "%";
  let text;
  if (job.running) {
    text = "Đang ký " + Math.min(total, job.done + 1) + "/" + total + (job.current ? ": " + job.current : "");
  } else {
    text = "Đã ký " + job.ok + "/" + total + " file" + (job.failed ? " · " + job.failed + " file lỗi" : "");
  }
  $("sign-bar1-text").textContent = text;
  $("sign-bar2").style.width = (cur * 100).toFixed(1) + "%";
  $("sign-bar2-text").textContent = job.running ? job.step || "" : KX_BAR_STATE_TEXT[state] || "";
}

function showWarnings(box, warnings) {
  const list = warnings || [];
  $(box).textContent = list.map((w) => "⚠ " + w).join("\n");
  show(box, list.length > 0);
}

async function onJob(job) {
  const id = sign.jobId;
  if (!id) return;
  const ours = job && job.kind === "batch" && job.id === id;
  if (ours && job.running) {
    drawProgress(job);
    if (KX.screen === "sign") refreshFiles();
    return;
  }
  // Ended, or gone behind another job (or none): either way this round is over.
  sign.jobId = null;
  $("sign-go").disabled = false;
  if (ours) drawProgress(job);
  else {
    setBarState("sign-bar1", "");
    setBarState("sign-bar2", "");
    $("sign-bar1").style.width = "100%";
    $("sign-bar1-text").textContent = "Lượt ký đã kết thúc (" + jobTotal + " file) - xem cột Trạng thái.";
    $("sign-bar2").style.width = "100%";
    $("sign-bar2-text").textContent = "";
  }
  await refreshFiles();
  if (ours) {
    showWarnings("sign-warn", job.warnings);
    if (job.error) showError(new KXError(job.error));
    else if (job.ok > 0) {
      toast("Đã ký " + job.ok + "/" + (job.total || 1) + " file. Bấm “Đã ký” ở cột Trạng thái để mở thư mục.", "done", "Ký số hoàn tất");
    }
  }
  loadCerts(false);
}

// The program stopped while this round ran: nothing more will come of it.
function onLost() {
  if (!sign.jobId) return;
  sign.jobId = null;
  $("sign-go").disabled = false;
  setBarState("sign-bar1", "stopped");
  setBarState("sign-bar2", "stopped");
  $("sign-bar1-text").textContent = "Kestrova đã dừng trước khi ký xong - xem thư mục lưu các file đã ký.";
  $("sign-bar2-text").textContent = KX_BAR_STATE_TEXT.stopped;
}

// ---- options ----
async function saveOption(key, value) {
  const s = await call("settings.save", { [key]: value });
  if (s) useSettings(s);
}

async function onShow() {
  await Promise.all([refreshFiles(), loadSettingsToSign()]);
  if (!KX.certs.length) await loadCerts(false);
  else fillCertSelects();
  drawExtra();
}

const tb = $("sign-rows");
tb.addEventListener("change", onTableChange);
tb.addEventListener("click", onTableClick);
tb.addEventListener("dblclick", onTableDblClick);
$("sign-chk-all").addEventListener("change", (e) => updateRows(files.rows.map((r) => r.id), { checked: e.target.checked }));
$("sign-all-pages").addEventListener("change", (e) => updateRows(files.rows.map((r) => r.id), { allPages: e.target.checked }));
$("sign-add").addEventListener("click", addFiles);
$("sign-pos").addEventListener("click", openPosButton);
$("sign-view").addEventListener("click", viewButton);
$("sign-del").addEventListener("click", removeFiles);
setupDrop($("sign-drop"), dropFiles);
$("sign-out-btn").addEventListener("click", pickOutput);
$("sign-open-out").addEventListener("click", (e) => { e.preventDefault(); call("folder.openOutput"); });
$("sign-compress").addEventListener("change", (e) => saveOption("compress", e.target.checked));
$("sign-autoconv").addEventListener("change", (e) => saveOption("autoConvert", e.target.checked));
$("sign-quality").addEventListener("change", (e) => saveOption("compressQuality", Number(e.target.value)));
$("cert-sel").addEventListener("change", (e) => { selectCert(e.target.value); drawExtra(); updateSignLabel(); });
$("sign-refresh").addEventListener("click", async () => { await loadCerts(true); drawExtra(); });
$("sign-detail").addEventListener("click", certDetail);
$("sign-more").addEventListener("click", () => { drawExtra(); show("sign-extra", $("sign-extra").classList.contains("hidden")); });
$("sign-extra").addEventListener("change", (e) => {
  const t = e.target.dataset.thumb;
  if (!t) return;
  if (e.target.checked) extraCerts.add(t);
  else extraCerts.delete(t);
  updateSignLabel();
});
$("sign-go").addEventListener("click", startSign);
// "Trình ký (gửi đi)": the workflow screen's send dialog, for the ticked rows.
$("sign-send").addEventListener("click", () => bus.emit("send"));

bus.on("show:sign", onShow);
bus.on("files", drawFiles);
bus.on("settings", showSettings);
bus.on("job", onJob);
bus.on("lost", onLost);
bus.on("certs", drawExtra);
