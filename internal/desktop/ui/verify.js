// The verification screen: a PDF beside its report. Another screen sends it a file to check with
// the "verify" event.
import { KX, $, bus, call, withButton, pickVia, setupDrop, uploadFile, showError } from "./core.js";
import { PdfViewer } from "./pdfview.js";
import { verifyHTML } from "./report.js";

const vfViewer = new PdfViewer("vf-view");

function verifyShow(r) {
  if (!r) return;
  $("vf-report").innerHTML = verifyHTML(r.report);
  if (r.url) vfViewer.load(r.url);
}

async function verifyPath(path) {
  const panel = $("vf-report");
  panel.textContent = "Đang kiểm tra...";
  const r = await call("verify.file", { path });
  if (!r) { panel.textContent = ""; return null; }
  verifyShow(r);
  return r;
}

$("vf-pick").addEventListener("click", () => {
  const btn = $("vf-pick");
  if (btn.disabled) return;
  // A file picked in the system dialog comes back checked; a typed path is checked here.
  withButton(btn, async () => {
    const r = await pickVia("verify.pick", "Đường dẫn file PDF cần kiểm tra");
    if (r && r.path && !r.report) return verifyPath(r.path);
    verifyShow(r);
    return r;
  });
});

setupDrop("vf-body", async (files) => {
  const panel = $("vf-report");
  panel.textContent = "Đang kiểm tra...";
  let up;
  try {
    up = await uploadFile(files[0], "verify");
  } catch (e) {
    panel.textContent = "";
    showError(e);
    return;
  }
  await verifyPath(up.path);
});

bus.on("verify", verifyPath);

Object.assign(KX, { vfViewer, verifyPath });
