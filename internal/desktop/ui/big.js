// The large-file screen: one PDF signed as a job of its own. Its preview and the positioning
// dialog read the file by byte ranges only.
import { KX, KXError, $, show, bus, call, withButton, uploadFile, pickVia, setupDrop, toast, showError, go } from "./core.js";
import { defaultBoxFor, openPos } from "./fileview.js";
import { loadSettingsToSign, pickOutput } from "./settings.js";
import { loadCerts, fillCertSelects, selectCert } from "./certs.js";
import { loadTemplates, templateOptionsHTML } from "./templates.js";
import { jobEndState, setBarState } from "./progress.js";

const big = { file: null, boxes: [], jobId: null };
KX.big = big;

function posText(boxes) {
  if (!boxes.length) return "Trang cuối (mặc định)";
  if (boxes.length > 1) return boxes.length + " vị trí";
  const b = boxes[0];
  if (b.all) return "Tất cả trang";
  return b.page === 0 ? "Trang cuối" : "Trang " + b.page;
}

function setFile(info) {
  big.file = info;
  big.boxes = [];
  $("big-name").textContent = info.name;
  $("big-size").textContent = info.sizeText;
  $("big-pages").textContent = info.pages;
  $("big-sigs").textContent = info.sigCount ? info.sigCount + " chữ ký (sẽ giữ nguyên hiệu lực)" : "Chưa có";
  show("big-result", false);
  show("big-warn", false);
  drawBar(0, "");
  $("big-postext").textContent = posText(big.boxes);
}

function drawBar(p, text, state) {
  setBarState("big-bar", state || "");
  $("big-bar").style.width = Math.round(p * 100) + "%";
  $("big-bar-text").textContent = text;
}

async function pickFile() {
  const info = await pickVia("big.pick", "Đường dẫn file PDF", "big.info", "path");
  if (info && info.path) setFile(info);
}

async function dropFile(files) {
  try {
    const up = await uploadFile(files[0], "big");
    if (!up || !up.path) return;
    const info = await call("big.info", { path: up.path });
    if (info) setFile(info);
  } catch (e) {
    showError(e);
  }
}

function openPosBig() {
  if (!big.file) return toast("Hãy chọn file PDF trước", "warn");
  const template = $("big-tpl").value;
  const boxes = big.boxes.length ? big.boxes.map((b) => ({ ...b })) : [defaultBoxFor(template)];
  openPos({
    url: big.file.url, name: big.file.name, boxes, template, kind: "big",
    onOk: (chosen) => {
      big.boxes = chosen;
      $("big-postext").textContent = posText(chosen);
    },
  });
}

async function signBig() {
  if (!big.file) {
    return showError(new KXError({ code: "KX-211", message: "Chưa chọn file PDF cần ký.", fix: ["Bấm Chọn file PDF."] }));
  }
  if (!KX.certSel) {
    return showError(new KXError({ code: "KX-101", message: "Chưa chọn chữ ký số.", fix: ["Cắm USB Token rồi bấm Làm mới."] }));
  }
  const job = await withButton($("big-go"), () => call("big.sign", {
    path: big.file.path, cert: KX.certSel, template: $("big-tpl").value, boxes: big.boxes, allPages: $("big-all").checked,
  }), true);
  if (!job) return;
  big.jobId = job.id;
  show("big-result", false);
  show("big-warn", false);
  drawBar(0, "Đang ký");
}

function onJob(job) {
  if (!big.jobId) return;
  const ours = job && job.kind === "big" && job.id === big.jobId;
  if (ours && job.running) {
    const p = job.progress || 0;
    drawBar(p, (job.step || "Đang ký") + " · " + Math.round(p * 100) + "%");
    return;
  }
  // Ended, or gone behind another job (or none): this round is over.
  big.jobId = null;
  $("big-go").disabled = false;
  if (!ours) {
    drawBar(0, "Lượt ký đã kết thúc");
    return;
  }
  const signed = job.ok > 0;
  const state = jobEndState(job);
  // A failed or stopped file fills its bar in the colour of that state.
  drawBar(signed || state ? 1 : 0, signed ? "Đã ký xong" : "Chưa ký", state);
  const warnings = job.warnings || [];
  $("big-warn").textContent = warnings.map((w) => "⚠ " + w).join("\n");
  show("big-warn", warnings.length > 0);
  if (job.error) return showError(new KXError(job.error));
  const out = (job.outputs || [])[0];
  if (!out) return;
  $("big-out-path").textContent = out;
  big.output = out;
  show("big-result", true);
}

async function onShow() {
  await loadSettingsToSign();
  if (!KX.templates.length) await loadTemplates();
  const sel = $("big-tpl");
  sel.innerHTML = templateOptionsHTML(sel.value || KX.defaultTpl, false);
  if (!KX.certs.length) await loadCerts(false);
  else fillCertSelects();
}

$("big-pick").addEventListener("click", pickFile);
setupDrop($("big-drop"), dropFile);
$("big-pos").addEventListener("click", openPosBig);
$("big-go").addEventListener("click", signBig);
$("big-cert").addEventListener("change", (e) => selectCert(e.target.value));
$("big-refresh").addEventListener("click", () => loadCerts(true));
$("big-out-btn").addEventListener("click", pickOutput);
$("big-open-out").addEventListener("click", (e) => { e.preventDefault(); call("folder.openOutput"); });
$("big-res-open").addEventListener("click", () => call("folder.openOutput"));
$("big-res-verify").addEventListener("click", () => {
  if (!big.output) return;
  go("verify");
  bus.emit("verify", big.output);
});

bus.on("show:big", onShow);
bus.on("settings", (s) => { $("big-out").value = s.outputDir || ""; });
bus.on("job", onJob);
// The program stopped while the file was being signed: nothing more will come of it.
bus.on("lost", () => {
  if (!big.jobId) return;
  big.jobId = null;
  $("big-go").disabled = false;
  drawBar(1, "Kestrova đã dừng trước khi ký xong", "stopped");
});
